/*
 * Stores the handles that the host passes through initPlugin and hands them to derived plugins.
 * registerJsonHandler forwards to the host's registration callback.
 */
#include "energyplugin.h"

EnergyPlugin::EnergyPlugin(QObject *parent)
    : QObject(parent)
{
}

void EnergyPlugin::initPlugin(EnergyManager *energyManager, ThingManager *thingManager,
                              const JsonHandlerRegistration &jsonHandlerRegistration)
{
    m_energyManager = energyManager;
    m_thingManager = thingManager;
    m_jsonHandlerRegistration = jsonHandlerRegistration;
}

EnergyManager *EnergyPlugin::energyManager() const
{
    return m_energyManager;
}

ThingManager *EnergyPlugin::thingManager() const
{
    return m_thingManager;
}

bool EnergyPlugin::registerJsonHandler(JsonHandler *handler, const QString &experienceName,
                                       const QString &experienceVersion)
{
    // Before initPlugin, or with an empty callback, registration returns false instead of calling
    // an empty std::function, which would throw.
    if (!m_jsonHandlerRegistration)
        return false;
    return m_jsonHandlerRegistration(handler, experienceName, experienceVersion);
}
