#include "reportprofile.h"
