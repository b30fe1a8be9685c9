#include "chargingsessionsplugin.h"

#include "chargingsessionslogging.h"
#include "chargingsessionsmanager.h"

ChargingSessionsPlugin::ChargingSessionsPlugin(QObject *parent)
    : EnergyPlugin(parent)
{
}

void ChargingSessionsPlugin::init()
{
    registerChargingSessionsLoggingCategory();
    m_manager = new ChargingSessionsManager(energyManager(), thingManager(), this);
}
