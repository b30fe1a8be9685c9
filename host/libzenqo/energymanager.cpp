/*
 * A plain QObject under the given parent.
 */
#include "energymanager.h"

EnergyManager::EnergyManager(QObject *parent)
    : QObject(parent)
{
}
