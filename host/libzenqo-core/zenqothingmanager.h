#ifndef ZENQOTHINGMANAGER_H
#define ZENQOTHINGMANAGER_H

#include "thingmanager.h"
#include "thingstatefile.h"

#include <QJsonArray>
#include <QTimer>

class SimulatedIntegrations;

// The host's thing manager: it offers the simulated integrations, validates
// what clients ask of them, and keeps the configured things with their last
// states in a JSON file, so a restarted host finds them as they were.
//
// Adding and removing a thing is written at once; state changes are gathered
// and written on the next event-loop turn, and whatever is still unwritten
// when the manager is destroyed is written then.
class ZenqoThingManager : public ThingManager
{
    Q_OBJECT
public:
    // An empty stateFile keeps the things in memory only.
    explicit ZenqoThingManager(const QString &stateFile, QObject *parent = nullptr);
    ~ZenqoThingManager() override;

    ThingClasses supportedThings() const override;
    Things configuredThings() const override;
    Thing *findConfiguredThing(const ThingId &thingId) const override;

    Thing::ThingError addConfiguredThing(const ThingClassId &thingClassId, const QString &name,
                                         const ParamList &params, ThingId *thingId = nullptr) override;
    Thing::ThingError removeConfiguredThing(const ThingId &thingId) override;
    Thing::ThingError executeAction(const Action &action) override;

    QString stateFile() const;
    SimulatedIntegrations *simulation() const;

private:
    Thing *createThing(const ThingClass &thingClass, const ThingId &thingId, const QString &name,
                       const ParamList &params);
    void watchThing(Thing *thing);
    Thing::ThingError finishAction(const Action &action, Thing::ThingError status);

    void loadThings();
    Thing *loadThing(const QJsonObject &entry);
    void restoreStates(Thing *thing, const QJsonObject &states);
    static QJsonObject thingToJson(const Thing *thing);

    void onThingChanged();
    void saveThings();

    ThingStateFile m_stateFile;
    SimulatedIntegrations *m_simulation = nullptr;
    Things m_things;
    // Entries of the state file that could not be loaded; they are written back unchanged.
    QJsonArray m_unloadableEntries;
    QTimer m_saveTimer;
    bool m_unsaved = false;
};

#endif // ZENQOTHINGMANAGER_H
