#ifndef CHARGINGSESSIONSPLUGIN_H
#define CHARGINGSESSIONSPLUGIN_H

#include <energyplugin.h>

class ChargingSessionsManager;

// The entry object the host loads: creates the charging sessions manager with
// the host's energy manager and thing manager.
class ChargingSessionsPlugin : public EnergyPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID EnergyPlugin_iid FILE "chargingsessionsplugin.json")
    Q_INTERFACES(EnergyPlugin)

public:
    explicit ChargingSessionsPlugin(QObject *parent = nullptr);

    void init() override;

private:
    ChargingSessionsManager *m_manager = nullptr;
};

#endif // CHARGINGSESSIONSPLUGIN_H
