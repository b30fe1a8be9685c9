/*
 * Serves the "Integrations" namespace on top of a ThingManager. The constructor describes its
 * object types, methods and notifications, and the three ThingManager signals are relayed as
 * notifications. Each method turns its params into ThingManager calls and answers with a map. The
 * pack helpers turn thing classes, things and params into plain maps with ids as UUID strings
 * without braces, and unpackParams goes the other way for incoming param lists. Errors travel as a
 * "thingError" field in a normal reply.
 */
#include "integrationshandler.h"

namespace {

// Builds a type reference such as "$ref:ParamType" from a registered object name.
QString ref(const QString &typeName)
{
    return QStringLiteral("$ref:") + typeName;
}

// UUID values become strings without braces; every other value passes through unchanged.
QVariant wireValue(const QVariant &value)
{
    if (value.typeId() == QMetaType::QUuid)
        return value.toUuid().toString(QUuid::WithoutBraces);
    return value;
}

// The name Qt registers for the type, for example "QString" for QMetaType::QString or "int" for
// QMetaType::Int.
QString metaTypeName(QMetaType::Type type)
{
    return QString::fromLatin1(QMetaType(type).name());
}

}

// Registration runs before any signal is connected. The methods and notifications refer, through
// "$ref:" names and enumRef, to the objects and the ThingError enum that registerTypes()
// registers.
IntegrationsHandler::IntegrationsHandler(ThingManager *thingManager, QObject *parent)
    : JsonHandler(parent)
    , m_thingManager(thingManager)
{
    registerTypes();
    registerMethods();
    registerNotifications();

    // Each ThingManager signal is relayed as one notification by the slots further down.
    connect(m_thingManager, &ThingManager::thingAdded, this, &IntegrationsHandler::onThingAdded);
    connect(m_thingManager, &ThingManager::thingRemoved, this, &IntegrationsHandler::onThingRemoved);
    connect(m_thingManager, &ThingManager::thingStateChanged, this, &IntegrationsHandler::onThingStateChanged);
}

QString IntegrationsHandler::name() const
{
    return QStringLiteral("Integrations");
}

// Describes the wire form of each object as a map from field name to type. A one-element list such
// as { ref("Param") } stands for a list of that type. Fields with the "o:" prefix are ones the
// pack helpers may leave out, as packParamType does with defaultValue.
void IntegrationsHandler::registerTypes()
{
    const QString uuid = basicTypeToString(Uuid);
    const QString string = basicTypeToString(String);
    const QString variant = basicTypeToString(Variant);

    registerEnum<Thing::ThingError>();
    // Param is the wire form used both in requests, read by unpackParams, and in replies, built by
    // packParams.
    registerObject(QStringLiteral("Param"), QVariantMap { { QStringLiteral("paramTypeId"), uuid },
                                                          { QStringLiteral("value"), variant } });
    registerObject(QStringLiteral("ParamType"), QVariantMap { { QStringLiteral("id"), uuid },
                                                              { QStringLiteral("name"), string },
                                                              { QStringLiteral("displayName"), string },
                                                              { QStringLiteral("type"), string },
                                                              { QStringLiteral("o:defaultValue"), variant } });
    // Matches packStateType: defaultValue, minValue, maxValue and possibleValues appear only when
    // the state type has them.
    registerObject(QStringLiteral("StateType"), QVariantMap { { QStringLiteral("id"), uuid },
                                                              { QStringLiteral("name"), string },
                                                              { QStringLiteral("displayName"), string },
                                                              { QStringLiteral("type"), string },
                                                              { QStringLiteral("writable"), basicTypeToString(Bool) },
                                                              { QStringLiteral("o:defaultValue"), variant },
                                                              { QStringLiteral("o:minValue"), variant },
                                                              { QStringLiteral("o:maxValue"), variant },
                                                              { QStringLiteral("o:possibleValues"), QVariantList { variant } } });
    registerObject(QStringLiteral("ActionType"), QVariantMap { { QStringLiteral("id"), uuid },
                                                               { QStringLiteral("name"), string },
                                                               { QStringLiteral("displayName"), string },
                                                               { QStringLiteral("paramTypes"), QVariantList { ref("ParamType") } } });
    registerObject(QStringLiteral("ThingClass"), QVariantMap { { QStringLiteral("id"), uuid },
                                                               { QStringLiteral("name"), string },
                                                               { QStringLiteral("displayName"), string },
                                                               { QStringLiteral("interfaces"), QVariantList { string } },
                                                               { QStringLiteral("paramTypes"), QVariantList { ref("ParamType") } },
                                                               { QStringLiteral("stateTypes"), QVariantList { ref("StateType") } },
                                                               { QStringLiteral("actionTypes"), QVariantList { ref("ActionType") } } });
    registerObject(QStringLiteral("State"), QVariantMap { { QStringLiteral("stateTypeId"), uuid },
                                                          { QStringLiteral("name"), string },
                                                          { QStringLiteral("value"), variant } });
    // Thing lists its params and one State per state type of its class, as packThing builds it.
    registerObject(QStringLiteral("Thing"), QVariantMap { { QStringLiteral("id"), uuid },
                                                          { QStringLiteral("thingClassId"), uuid },
                                                          { QStringLiteral("name"), string },
                                                          { QStringLiteral("params"), QVariantList { ref("Param") } },
                                                          { QStringLiteral("states"), QVariantList { ref("State") } } });
}

// Each method is registered with a description, its params, its return fields in the same notation
// and a permission scope. The two Get methods need no scope, adding and removing things need
// ConfigureThings, and executing actions needs ControlThings.
void IntegrationsHandler::registerMethods()
{
    const QString uuid = basicTypeToString(Uuid);
    const QString string = basicTypeToString(String);
    const QString thingError = enumRef<Thing::ThingError>();

    registerMethod(QStringLiteral("GetThingClasses"), QStringLiteral("Returns the thing classes the host offers, optionally only those with one of the given interfaces."),
                   QVariantMap { { QStringLiteral("o:interfaces"), QVariantList { string } } },
                   QVariantMap { { QStringLiteral("thingClasses"), QVariantList { ref("ThingClass") } } },
                   Types::PermissionScopeNone);
    registerMethod(QStringLiteral("GetThings"), QStringLiteral("Returns the configured things with their params and states, or only the one with the given id."),
                   QVariantMap { { QStringLiteral("o:thingId"), uuid } },
                   QVariantMap { { QStringLiteral("thingError"), thingError },
                                 { QStringLiteral("o:things"), QVariantList { ref("Thing") } } },
                   Types::PermissionScopeNone);
    // AddThing returns the new id only on success, so "thingId" is optional in its reply.
    registerMethod(QStringLiteral("AddThing"), QStringLiteral("Adds a thing of the given class."),
                   QVariantMap { { QStringLiteral("thingClassId"), uuid },
                                 { QStringLiteral("name"), string },
                                 { QStringLiteral("o:thingParams"), QVariantList { ref("Param") } } },
                   QVariantMap { { QStringLiteral("thingError"), thingError },
                                 { QStringLiteral("o:thingId"), uuid } },
                   Types::PermissionScopeConfigureThings);
    registerMethod(QStringLiteral("RemoveThing"), QStringLiteral("Removes a configured thing."),
                   QVariantMap { { QStringLiteral("thingId"), uuid } },
                   QVariantMap { { QStringLiteral("thingError"), thingError } },
                   Types::PermissionScopeConfigureThings);
    registerMethod(QStringLiteral("ExecuteAction"), QStringLiteral("Executes an action of a thing. The actor and source fields say who asked for it and from where."),
                   QVariantMap { { QStringLiteral("thingId"), uuid },
                                 { QStringLiteral("actionTypeId"), uuid },
                                 { QStringLiteral("o:params"), QVariantList { ref("Param") } },
                                 { QStringLiteral("o:actorUsername"), string },
                                 { QStringLiteral("o:actorDisplayName"), string },
                                 { QStringLiteral("o:sourceName"), string } },
                   QVariantMap { { QStringLiteral("thingError"), thingError } },
                   Types::PermissionScopeControlThings);
}

// The notification fields match what onThingAdded, onThingRemoved and onThingStateChanged emit.
void IntegrationsHandler::registerNotifications()
{
    const QString uuid = basicTypeToString(Uuid);
    registerNotification(QStringLiteral("ThingAdded"), QStringLiteral("A thing was added."),
                         QVariantMap { { QStringLiteral("thing"), ref("Thing") } });
    registerNotification(QStringLiteral("ThingRemoved"), QStringLiteral("A thing was removed."),
                         QVariantMap { { QStringLiteral("thingId"), uuid } });
    registerNotification(QStringLiteral("StateChanged"), QStringLiteral("A state of a thing changed."),
                         QVariantMap { { QStringLiteral("thingId"), uuid },
                                       { QStringLiteral("stateTypeId"), uuid },
                                       { QStringLiteral("value"), basicTypeToString(Variant) } });
}

JsonReply *IntegrationsHandler::GetThingClasses(const QVariantMap &params)
{
    // An absent "interfaces" gives an empty list, and then every supported class is returned.
    const QStringList interfaces = params.value(QStringLiteral("interfaces")).toStringList();
    QVariantList thingClasses;
    const ThingClasses supported = m_thingManager->supportedThings();
    for (const ThingClass &thingClass : supported) {
        // A class is kept when it has at least one of the requested interfaces; for example, the
        // request ["a","b"] keeps a class with ["b","c"] and drops one with ["c"].
        const bool wanted = interfaces.isEmpty()
                || std::any_of(interfaces.cbegin(), interfaces.cend(), [&thingClass](const QString &interface) {
                       return thingClass.interfaces().contains(interface);
                   });
        if (wanted)
            thingClasses.append(packThingClass(thingClass));
    }
    return createReply({ { QStringLiteral("thingClasses"), thingClasses } });
}

JsonReply *IntegrationsHandler::GetThings(const QVariantMap &params)
{
    Things things = m_thingManager->configuredThings();
    // Without thingId all configured things are returned. With one, only that thing is returned,
    // and an id that matches no thing answers ThingNotFound without a "things" field.
    if (params.contains(QStringLiteral("thingId"))) {
        Thing *thing = m_thingManager->findConfiguredThing(ThingId(params.value(QStringLiteral("thingId")).toString()));
        if (!thing)
            return createReply(thingErrorData(Thing::ThingErrorThingNotFound));
        // The single thing replaces the full list, so the reply has a one-element "things".
        things = Things({ thing });
    }
    QVariantList packed;
    for (const Thing *thing : std::as_const(things))
        packed.append(packThing(thing));
    // On success "things" is always present, as an empty list when nothing is configured.
    QVariantMap data = thingErrorData(Thing::ThingErrorNoError);
    data.insert(QStringLiteral("things"), packed);
    return createReply(data);
}

JsonReply *IntegrationsHandler::AddThing(const QVariantMap &params)
{
    // Filled in by addConfiguredThing; its value is sent only when the error is NoError.
    ThingId thingId;
    // A missing name becomes an empty string, and missing thingParams become an empty list through
    // unpackParams.
    const Thing::ThingError error = m_thingManager->addConfiguredThing(
                ThingClassId(params.value(QStringLiteral("thingClassId")).toString()),
                params.value(QStringLiteral("name")).toString(),
                unpackParams(params.value(QStringLiteral("thingParams"))), &thingId);
    QVariantMap data = thingErrorData(error);
    if (error == Thing::ThingErrorNoError)
        data.insert(QStringLiteral("thingId"), thingId.toString(QUuid::WithoutBraces));
    return createReply(data);
}

JsonReply *IntegrationsHandler::RemoveThing(const QVariantMap &params)
{
    const ThingId thingId(params.value(QStringLiteral("thingId")).toString());
    return createReply(thingErrorData(m_thingManager->removeConfiguredThing(thingId)));
}

JsonReply *IntegrationsHandler::ExecuteAction(const QVariantMap &params)
{
    Action action(ActionTypeId(params.value(QStringLiteral("actionTypeId")).toString()),
                  ThingId(params.value(QStringLiteral("thingId")).toString()),
                  unpackParams(params.value(QStringLiteral("params"))));
    action.setActorUsername(params.value(QStringLiteral("actorUsername")).toString());
    action.setActorDisplayName(params.value(QStringLiteral("actorDisplayName")).toString());
    action.setSourceName(params.value(QStringLiteral("sourceName")).toString());
    // Actor and source fields absent from the request were set as empty strings above; the reply
    // carries only the manager's thingError.
    return createReply(thingErrorData(m_thingManager->executeAction(action)));
}

void IntegrationsHandler::onThingAdded(Thing *thing)
{
    // Packed the same way as in GetThings, so the notification and a later GetThings show the same
    // shape.
    emit ThingAdded({ { QStringLiteral("thing"), packThing(thing) } });
}

void IntegrationsHandler::onThingRemoved(const ThingId &thingId)
{
    emit ThingRemoved({ { QStringLiteral("thingId"), thingId.toString(QUuid::WithoutBraces) } });
}

void IntegrationsHandler::onThingStateChanged(Thing *thing, const StateTypeId &stateTypeId, const QVariant &value)
{
    // The new value goes through wireValue, so a UUID state arrives as a string without braces, as
    // in GetThings.
    emit StateChanged({ { QStringLiteral("thingId"), thing->id().toString(QUuid::WithoutBraces) },
                        { QStringLiteral("stateTypeId"), stateTypeId.toString(QUuid::WithoutBraces) },
                        { QStringLiteral("value"), wireValue(value) } });
}

// The types of params, states and actions are packed in the order the class lists them.
QVariantMap IntegrationsHandler::packThingClass(const ThingClass &thingClass)
{
    QVariantList paramTypes;
    for (const ParamType &paramType : thingClass.paramTypes())
        paramTypes.append(packParamType(paramType));
    QVariantList stateTypes;
    for (const StateType &stateType : thingClass.stateTypes())
        stateTypes.append(packStateType(stateType));
    QVariantList actionTypes;
    for (const ActionType &actionType : thingClass.actionTypes())
        actionTypes.append(packActionType(actionType));

    QVariantMap map;
    map.insert(QStringLiteral("id"), thingClass.id().toString(QUuid::WithoutBraces));
    map.insert(QStringLiteral("name"), thingClass.name());
    map.insert(QStringLiteral("displayName"), thingClass.displayName());
    map.insert(QStringLiteral("interfaces"), thingClass.interfaces());
    map.insert(QStringLiteral("paramTypes"), paramTypes);
    map.insert(QStringLiteral("stateTypes"), stateTypes);
    map.insert(QStringLiteral("actionTypes"), actionTypes);
    return map;
}

QVariantMap IntegrationsHandler::packParamType(const ParamType &paramType)
{
    QVariantMap map;
    map.insert(QStringLiteral("id"), paramType.id().toString(QUuid::WithoutBraces));
    map.insert(QStringLiteral("name"), paramType.name());
    map.insert(QStringLiteral("displayName"), paramType.displayName());
    // The type is sent as its Qt type name, for example "int".
    map.insert(QStringLiteral("type"), metaTypeName(paramType.type()));
    // defaultValue is left out when the param type has none, that is, when it is an invalid
    // QVariant.
    if (paramType.defaultValue().isValid())
        map.insert(QStringLiteral("defaultValue"), wireValue(paramType.defaultValue()));
    return map;
}

QVariantMap IntegrationsHandler::packStateType(const StateType &stateType)
{
    QVariantMap map;
    map.insert(QStringLiteral("id"), stateType.id().toString(QUuid::WithoutBraces));
    map.insert(QStringLiteral("name"), stateType.name());
    map.insert(QStringLiteral("displayName"), stateType.displayName());
    map.insert(QStringLiteral("type"), metaTypeName(stateType.type()));
    map.insert(QStringLiteral("writable"), stateType.writable());
    if (stateType.defaultValue().isValid())
        map.insert(QStringLiteral("defaultValue"), wireValue(stateType.defaultValue()));
    // minValue and maxValue are inserted only when valid, and possibleValues only when the list is
    // not empty.
    if (stateType.minValue().isValid())
        map.insert(QStringLiteral("minValue"), stateType.minValue());
    if (stateType.maxValue().isValid())
        map.insert(QStringLiteral("maxValue"), stateType.maxValue());
    if (!stateType.possibleValues().isEmpty())
        map.insert(QStringLiteral("possibleValues"), stateType.possibleValues());
    return map;
}

QVariantMap IntegrationsHandler::packActionType(const ActionType &actionType)
{
    QVariantList paramTypes;
    for (const ParamType &paramType : actionType.paramTypes())
        paramTypes.append(packParamType(paramType));
    QVariantMap map;
    map.insert(QStringLiteral("id"), actionType.id().toString(QUuid::WithoutBraces));
    map.insert(QStringLiteral("name"), actionType.name());
    map.insert(QStringLiteral("displayName"), actionType.displayName());
    map.insert(QStringLiteral("paramTypes"), paramTypes);
    return map;
}

QVariantMap IntegrationsHandler::packThing(const Thing *thing)
{
    QVariantList states;
    // One state entry per state type of the thing's class, in class order, each with the thing's
    // current value for that type.
    const StateTypes stateTypes = thing->thingClass().stateTypes();
    for (const StateType &stateType : stateTypes) {
        states.append(QVariantMap { { QStringLiteral("stateTypeId"), stateType.id().toString(QUuid::WithoutBraces) },
                                    { QStringLiteral("name"), stateType.name() },
                                    { QStringLiteral("value"), wireValue(thing->stateValue(stateType.id())) } });
    }
    QVariantMap map;
    map.insert(QStringLiteral("id"), thing->id().toString(QUuid::WithoutBraces));
    map.insert(QStringLiteral("thingClassId"), thing->thingClassId().toString(QUuid::WithoutBraces));
    map.insert(QStringLiteral("name"), thing->name());
    map.insert(QStringLiteral("params"), packParams(thing->params()));
    map.insert(QStringLiteral("states"), states);
    return map;
}

// Each param becomes a map of paramTypeId, as a string without braces, and value, passed through
// wireValue.
QVariantList IntegrationsHandler::packParams(const ParamList &params)
{
    QVariantList packed;
    for (const Param &param : params) {
        packed.append(QVariantMap { { QStringLiteral("paramTypeId"), param.paramTypeId().toString(QUuid::WithoutBraces) },
                                    { QStringLiteral("value"), wireValue(param.value()) } });
    }
    return packed;
}

// Reverse of packParams for request data. An absent value gives an empty ParamList, and a list
// element that is not a map becomes a Param with an id parsed from an empty string and an invalid
// value.
ParamList IntegrationsHandler::unpackParams(const QVariant &params)
{
    ParamList unpacked;
    const QVariantList entries = params.toList();
    for (const QVariant &entry : entries) {
        const QVariantMap map = entry.toMap();
        // The id string is turned into a ParamTypeId; the value is taken just as it came in the
        // request.
        unpacked.append(Param(ParamTypeId(map.value(QStringLiteral("paramTypeId")).toString()),
                              map.value(QStringLiteral("value"))));
    }
    return unpacked;
}

// Every reply of this handler carries its error under "thingError", converted by enumValueName.
QVariantMap IntegrationsHandler::thingErrorData(Thing::ThingError error)
{
    return { { QStringLiteral("thingError"), enumValueName(error) } };
}
