#include "reportperiods.h"
