#ifndef CHARGINGSESSIONSPLUGIN_H
#define CHARGINGSESSIONSPLUGIN_H

#include <energyplugin.h>

class ChargingSessionsManager;

// The entry object the host loads: creates the charging sessions manager with
// the host's energy manager and thing manager, and its two faces, the
// "ChargingSessions" JSON-RPC namespace and the D-Bus sessions service, both
// children of the manager so they never outlive it.
class ChargingSessionsPlugin : public EnergyPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID EnergyPlugin_iid FILE "chargingsessionsplugin.json")
    Q_INTERFACES(EnergyPlugin)

public:
    static constexpr const char *experienceName = "ChargingSessions";
    static constexpr const char *experienceVersion = "0.2";

    explicit ChargingSessionsPlugin(QObject *parent = nullptr);

    void init() override;

private:
    ChargingSessionsManager *m_manager = nullptr;
};

#endif // CHARGINGSESSIONSPLUGIN_H
