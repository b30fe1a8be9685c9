/*
 * Defines the four logging categories the header declares, each under its shown name.
 */
#include "hostlogging.h"

Q_LOGGING_CATEGORY(dcApplication, "Application")
Q_LOGGING_CATEGORY(dcThing, "Thing")
Q_LOGGING_CATEGORY(dcJsonRpc, "JsonRpc")
Q_LOGGING_CATEGORY(dcEnergy, "Energy")
