/*
 * Defines the logging category dcEnergyManagerService under the name "EnergyManagerService".
 */
#include "energymanagerlogging.h"

Q_LOGGING_CATEGORY(dcEnergyManagerService, "EnergyManagerService")
