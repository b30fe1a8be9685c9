/*
 * Builds the whole host in its constructor. It creates the settings and storage directories, the
 * thing manager on "things.json", the energy manager and the JSON-RPC server with the integrations
 * and energy handlers. loadEnergyPlugins later hands each plugin both managers and a callback
 * through which it registers handlers in the server. The destructor deletes the plugins first,
 * then the server, then the managers.
 */
#include "zenqocore.h"
#include "energyhandler.h"
#include "energymanager.h"
#include "energyplugin.h"
#include "hostlogging.h"
#include "integrationshandler.h"
#include "jsonrpcserver.h"
#include "zenqosettings.h"
#include "zenqothingmanager.h"

#include <QDir>

ZenqoCore::ZenqoCore(QObject *parent)
    : QObject(parent)
{
    // Done before any manager or handler is created.
    registerZenqoMetaTypes();
    QDir().mkpath(ZenqoSettings::settingsPath());
    QDir().mkpath(ZenqoSettings::storagePath());
    qCInfo(dcApplication) << "Starting the host server with settings in" << ZenqoSettings::settingsPath();

    // The settings directory was created just above.
    m_thingManager = new ZenqoThingManager(ZenqoSettings::settingsPath() + QStringLiteral("/things.json"), this);
    m_energyManager = new EnergyManager(this);
    m_jsonRpcServer = new JsonRpcServer(this);
    m_jsonRpcServer->registerHandler(new IntegrationsHandler(m_thingManager, m_jsonRpcServer));
    m_jsonRpcServer->registerHandler(new EnergyHandler(m_jsonRpcServer));
}

ZenqoCore::~ZenqoCore()
{
    // Plugins go first: they hold the managers and have handlers in the server.
    qDeleteAll(m_energyPlugins);
    m_energyPlugins.clear();
    // The server goes before the thing manager, because the integrations handler in it was given
    // that manager.
    delete m_jsonRpcServer;
    delete m_thingManager;
    delete m_energyManager;
    qCInfo(dcApplication) << "Host server stopped";
}

void ZenqoCore::loadEnergyPlugins(const QStringList &directories)
{
    EnergyPluginLoader loader;
    const QList<EnergyPlugin *> plugins = loader.loadPlugins(directories);
    for (EnergyPlugin *plugin : plugins) {
        // The callback returns what the server's registration returns. An empty experienceName
        // registers a plain handler; otherwise the handler is registered under that experience
        // name and version.
        plugin->initPlugin(m_energyManager, m_thingManager,
                           [this](JsonHandler *handler, const QString &experienceName, const QString &experienceVersion) {
                               if (experienceName.isEmpty())
                                   return m_jsonRpcServer->registerHandler(handler);
                               return m_jsonRpcServer->registerExperienceHandler(handler, experienceName, experienceVersion);
                           });
        // init() runs only after initPlugin has handed over the managers and the registration
        // callback.
        plugin->init();
        // Only plugins appended here are deleted by the destructor.
        m_energyPlugins.append(plugin);
    }
    qCInfo(dcApplication) << "Energy plugins loaded:" << m_energyPlugins.count();
}

ThingManager *ZenqoCore::thingManager() const
{
    return m_thingManager;
}

EnergyManager *ZenqoCore::energyManager() const
{
    return m_energyManager;
}

JsonRpcServer *ZenqoCore::jsonRpcServer() const
{
    return m_jsonRpcServer;
}

QList<EnergyPlugin *> ZenqoCore::energyPlugins() const
{
    return m_energyPlugins;
}
