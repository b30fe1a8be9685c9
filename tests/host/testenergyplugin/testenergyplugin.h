#ifndef TESTENERGYPLUGIN_H
#define TESTENERGYPLUGIN_H

#include "energyplugin.h"

// An energy plugin for the host's tests: it registers the "TestEnergy"
// namespace as an experience.
class TestEnergyPlugin : public EnergyPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID EnergyPlugin_iid FILE "testenergyplugin.json")
    Q_INTERFACES(EnergyPlugin)
public:
    static constexpr const char *experienceName = "TestEnergy";
    static constexpr const char *experienceVersion = "1.2";

    explicit TestEnergyPlugin(QObject *parent = nullptr);

    void init() override;
};

#endif // TESTENERGYPLUGIN_H
