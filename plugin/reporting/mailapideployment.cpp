#include "mailapideployment.h"
