/*
 * init() does the plugin's work, not the constructor. The logging category is registered before
 * anything that logs to it is created, and the manager is parented to the plugin.
 */
#include "chargingsessionsplugin.h"

#include "chargingsessionsdbusinterface.h"
#include "chargingsessionsjsonhandler.h"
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

    auto *jsonHandler = new ChargingSessionsJsonHandler(m_manager, m_manager);
    // A refused namespace is only logged: the D-Bus service below is still created.
    if (!registerJsonHandler(jsonHandler, QString::fromLatin1(experienceName), QString::fromLatin1(experienceVersion)))
        qCWarning(dcChargingSessions) << "The host refused the JSON-RPC namespace" << jsonHandler->name();

    new ChargingSessionsDBusInterface(m_manager, m_manager);
}
