#ifndef ZENQOCORE_H
#define ZENQOCORE_H

#include "energypluginloader.h"

#include <QList>
#include <QObject>

class EnergyManager;
class EnergyPlugin;
class JsonRpcServer;
class ThingManager;

// The host server: it owns the thing manager (things kept in the settings
// directory's "things.json"), the energy manager, the JSON-RPC server with
// the host's own namespaces, and the energy plugins. Transports are added to
// jsonRpcServer() by whoever runs the server (the daemon, the test base).
class ZenqoCore : public QObject
{
    Q_OBJECT
public:
    explicit ZenqoCore(QObject *parent = nullptr);
    ~ZenqoCore() override;

    // Loads every energy plugin found, hands it the host's managers and
    // JSON-RPC registration and initialises it. Call once.
    void loadEnergyPlugins(const QStringList &directories = EnergyPluginLoader::searchDirectories());

    ThingManager *thingManager() const;
    EnergyManager *energyManager() const;
    JsonRpcServer *jsonRpcServer() const;
    QList<EnergyPlugin *> energyPlugins() const;

private:
    ThingManager *m_thingManager = nullptr;
    EnergyManager *m_energyManager = nullptr;
    JsonRpcServer *m_jsonRpcServer = nullptr;
    QList<EnergyPlugin *> m_energyPlugins;
};

#endif // ZENQOCORE_H
