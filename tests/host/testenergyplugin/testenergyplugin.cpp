/*
 * Builds the TestEnergy handler over the host's thing manager and registers it as an experience
 * with a name and version.
 */
#include "testenergyplugin.h"
#include "testenergyhandler.h"

TestEnergyPlugin::TestEnergyPlugin(QObject *parent)
    : EnergyPlugin(parent)
{
}

void TestEnergyPlugin::init()
{
    registerJsonHandler(new TestEnergyHandler(thingManager(), this), QString::fromLatin1(experienceName),
                        QString::fromLatin1(experienceVersion));
}
