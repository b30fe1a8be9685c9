/*
 * Declares a JsonHandler subclass whose invokable methods each take a request's params map and
 * return a JsonReply. It works through the ThingManager pointer given to its constructor. Private
 * static pack helpers turn thing classes, param, state and action types, things and params into
 * variant maps and lists for replies, and unpackParams goes the other way. The three private on…
 * methods take a thing or thing id with state data, matching the three signals.
 */
#ifndef INTEGRATIONSHANDLER_H
#define INTEGRATIONSHANDLER_H

#include "jsonhandler.h"
#include "thingmanager.h"

// The namespace "Integrations": the thing classes the host offers, its
// configured things, adding and removing things and executing actions.
class IntegrationsHandler : public JsonHandler
{
    Q_OBJECT
public:
    explicit IntegrationsHandler(ThingManager *thingManager, QObject *parent = nullptr);

    QString name() const override;

    Q_INVOKABLE JsonReply *GetThingClasses(const QVariantMap &params);
    Q_INVOKABLE JsonReply *GetThings(const QVariantMap &params);
    Q_INVOKABLE JsonReply *AddThing(const QVariantMap &params);
    Q_INVOKABLE JsonReply *RemoveThing(const QVariantMap &params);
    Q_INVOKABLE JsonReply *ExecuteAction(const QVariantMap &params);

signals:
    // Each signal takes a single QVariantMap. JsonRpcServer::connectNotifications looks for a
    // signal with the signature Name(QVariantMap) for each registered notification, and skips with
    // a warning any notification that has no such signal.
    void ThingAdded(const QVariantMap &params);
    void ThingRemoved(const QVariantMap &params);
    void StateChanged(const QVariantMap &params);

private:
    void registerTypes();
    void registerMethods();
    void registerNotifications();

    void onThingAdded(Thing *thing);
    void onThingRemoved(const ThingId &thingId);
    void onThingStateChanged(Thing *thing, const StateTypeId &stateTypeId, const QVariant &value);

    static QVariantMap packThingClass(const ThingClass &thingClass);
    static QVariantMap packParamType(const ParamType &paramType);
    static QVariantMap packStateType(const StateType &stateType);
    static QVariantMap packActionType(const ActionType &actionType);
    static QVariantMap packThing(const Thing *thing);
    static QVariantList packParams(const ParamList &params);
    static ParamList unpackParams(const QVariant &params);
    static QVariantMap thingErrorData(Thing::ThingError error);

    ThingManager *m_thingManager;
};

#endif // INTEGRATIONSHANDLER_H
