#ifndef THINGMANAGER_H
#define THINGMANAGER_H

#include "action.h"
#include "thing.h"

#include <QObject>

// The host's registry of things. It owns every configured thing; plugins look
// things up, watch the signals and ask it to execute actions.
class ThingManager : public QObject
{
    Q_OBJECT
public:
    explicit ThingManager(QObject *parent = nullptr);

    virtual ThingClasses supportedThings() const = 0;
    virtual Things configuredThings() const = 0;
    // Returns nullptr when no configured thing has this id.
    virtual Thing *findConfiguredThing(const ThingId &thingId) const = 0;

    // On success *thingId (when given) receives the new thing's id.
    virtual Thing::ThingError addConfiguredThing(const ThingClassId &thingClassId, const QString &name,
                                                 const ParamList &params, ThingId *thingId = nullptr) = 0;
    virtual Thing::ThingError removeConfiguredThing(const ThingId &thingId) = 0;

    // Executes the action and emits actionExecuted with the outcome, also on failure.
    virtual Thing::ThingError executeAction(const Action &action) = 0;

signals:
    void thingAdded(Thing *thing);
    void thingRemoved(const ThingId &thingId);
    void thingStateChanged(Thing *thing, const StateTypeId &stateTypeId, const QVariant &value);
    void actionExecuted(const Action &action, Thing::ThingError status);
};

#endif // THINGMANAGER_H
