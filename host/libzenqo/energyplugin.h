#ifndef ENERGYPLUGIN_H
#define ENERGYPLUGIN_H

#include <QObject>

#include <functional>

class EnergyManager;
class JsonHandler;
class ThingManager;

#define EnergyPlugin_iid "io.zenqo.EnergyPlugin/1.0"

// The entry object of an energy plugin. The plugin's library declares one
// class derived from this one, with
//     Q_PLUGIN_METADATA(IID EnergyPlugin_iid FILE "<metadata>.json")
//     Q_INTERFACES(EnergyPlugin)
// The host loads it, hands it the energy manager, the thing manager and the
// JSON-RPC registration, and then calls init() once on the main thread.
class EnergyPlugin : public QObject
{
    Q_OBJECT
public:
    // Registers a JSON-RPC handler with the host's server. A non-empty
    // experience name lists the handler in JSONRPC.Hello's "experiences"
    // with that name and version. Returns false when the namespace is taken.
    using JsonHandlerRegistration = std::function<bool(JsonHandler *handler, const QString &experienceName,
                                                       const QString &experienceVersion)>;

    explicit EnergyPlugin(QObject *parent = nullptr);

    // Called by the host before init().
    void initPlugin(EnergyManager *energyManager, ThingManager *thingManager,
                    const JsonHandlerRegistration &jsonHandlerRegistration);

    virtual void init() = 0;

protected:
    EnergyManager *energyManager() const;
    ThingManager *thingManager() const;

    bool registerJsonHandler(JsonHandler *handler, const QString &experienceName = QString(),
                             const QString &experienceVersion = QString());

private:
    EnergyManager *m_energyManager = nullptr;
    ThingManager *m_thingManager = nullptr;
    JsonHandlerRegistration m_jsonHandlerRegistration;
};

Q_DECLARE_INTERFACE(EnergyPlugin, EnergyPlugin_iid)

#endif // ENERGYPLUGIN_H
