/*
 * Keeps the configured simulated things, checks params and actions against their thing class, and
 * stores everything through ThingStateFile. loadThings at construction and addConfiguredThing both
 * create things through createThing and then hand them to watchThing. watchThing forwards state
 * changes as signals and schedules a save. A change sets m_unsaved and starts a zero-interval
 * single-shot timer, so many changes in one event-loop pass lead to one saveThings, while adding
 * and removing save at once. File entries that cannot be loaded are kept in m_unloadableEntries
 * and written back unchanged with every save.
 */
#include "zenqothingmanager.h"
#include "hostlogging.h"
#include "simulatedintegrations.h"

#include <QJsonObject>

#include <cmath>
#include <limits>

namespace {

bool isNumber(const QVariant &value)
{
    // JSON numbers arrive as Double, while bools and strings are not counted as numbers.
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
        return true;
    default:
        return false;
    }
}

// Converts a value from a client or the state file to the declared type.
// Strict on purpose: "true" is no bool and 1.5 no int. Returns an invalid
// variant when the value does not fit.
QVariant convertValue(const QVariant &value, QMetaType::Type type)
{
    switch (type) {
    case QMetaType::Bool:
    case QMetaType::QString:
        // Bool and QString accept only values of exactly that type, so the string "true" is
        // rejected as a bool.
        return value.typeId() == type ? value : QVariant();
    case QMetaType::Double: {
        const double number = value.toDouble();
        // Any numeric type is widened to double; NaN and infinities are rejected.
        return isNumber(value) && std::isfinite(number) ? QVariant(number) : QVariant();
    }
    case QMetaType::Int: {
        // JSON numbers arrive as doubles; whole ones within range are fine.
        const double number = value.toDouble();
        // For example, 3.0 becomes 3, while 1.5 and 3e9 are rejected.
        if (!isNumber(value) || number != std::floor(number) || number < std::numeric_limits<int>::min()
            || number > std::numeric_limits<int>::max())
            return QVariant();
        return QVariant(static_cast<int>(number));
    }
    default: {
        // All other declared types fall back to QVariant's own conversion, and a failed conversion
        // gives an invalid variant.
        QVariant converted = value;
        return converted.convert(QMetaType(type)) ? converted : QVariant();
    }
    }
}

// Checks the given params against their types and returns them complete, in
// the order of the types, with defaults for those not given.
Thing::ThingError validateParams(const ParamTypes &paramTypes, const ParamList &params, ParamList *validated)
{
    ParamList converted;
    for (const Param &param : params) {
        const ParamType paramType = paramTypes.findById(param.paramTypeId());
        // A param id the types do not know, or one given twice, makes the whole list invalid.
        if (paramType.id().isNull() || converted.hasParam(param.paramTypeId()))
            return Thing::ThingErrorInvalidParameter;
        const QVariant value = convertValue(param.value(), paramType.type());
        if (!value.isValid())
            return Thing::ThingErrorInvalidParameter;
        converted.append(Param(paramType.id(), value));
    }

    // validated is cleared only after every given param has passed. On an invalid parameter it is
    // left untouched; on a missing one it holds the params up to the missing type.
    validated->clear();
    for (const ParamType &paramType : paramTypes) {
        // For example, with types A (no default) and B (default 5) and only B given as 7, the
        // result is a missing parameter. With only A given as 1, the result is A=1 and B=5.
        if (converted.hasParam(paramType.id()))
            validated->append(Param(paramType.id(), converted.paramValue(paramType.id())));
        else if (paramType.defaultValue().isValid())
            validated->append(Param(paramType.id(), paramType.defaultValue()));
        else
            return Thing::ThingErrorMissingParameter;
    }
    return Thing::ThingErrorNoError;
}

bool isWithinRange(const StateType &stateType, const QVariant &value)
{
    // Bounds are compared as doubles, and an invalid min or max means no bound on that side.
    if (stateType.minValue().isValid() && value.toDouble() < stateType.minValue().toDouble())
        return false;
    if (stateType.maxValue().isValid() && value.toDouble() > stateType.maxValue().toDouble())
        return false;
    // An empty list of possible values allows any value; otherwise QVariant equality decides.
    return stateType.possibleValues().isEmpty() || stateType.possibleValues().contains(value);
}

QString idToString(const QUuid &id)
{
    // The same brace-less form is used for every JSON key, so ids written out are read back as the
    // same keys.
    return id.toString(QUuid::WithoutBraces);
}

QJsonObject paramsToJson(const ParamList &params)
{
    QJsonObject json;
    for (const Param &param : params)
        json.insert(idToString(param.paramTypeId()), QJsonValue::fromVariant(param.value()));
    return json;
}

ParamList paramsFromJson(const QJsonObject &json)
{
    ParamList params;
    for (auto it = json.constBegin(); it != json.constEnd(); ++it)
        params.append(Param(QUuid(it.key()), it.value().toVariant()));
    return params;
}

} // namespace

ZenqoThingManager::ZenqoThingManager(const QString &stateFile, QObject *parent)
    : ThingManager(parent)
    , m_stateFile(stateFile)
    , m_simulation(new SimulatedIntegrations(this))
{
    m_saveTimer.setSingleShot(true);
    // Zero interval: the save runs on the next event-loop pass after the first change.
    m_saveTimer.setInterval(0);
    connect(&m_saveTimer, &QTimer::timeout, this, &ZenqoThingManager::saveThings);
    // Loading happens before anyone outside can connect, so loaded things raise no thingAdded.
    loadThings();
}

ZenqoThingManager::~ZenqoThingManager()
{
    // A deferred save that never ran, or a save that failed, is attempted once more here.
    if (m_unsaved)
        saveThings();
}

ThingClasses ZenqoThingManager::supportedThings() const
{
    return SimulatedIntegrations::thingClasses();
}

Things ZenqoThingManager::configuredThings() const
{
    return m_things;
}

Thing *ZenqoThingManager::findConfiguredThing(const ThingId &thingId) const
{
    return m_things.findById(thingId);
}

Thing::ThingError ZenqoThingManager::addConfiguredThing(const ThingClassId &thingClassId, const QString &name,
                                                        const ParamList &params, ThingId *thingId)
{
    // Only the simulated classes are supported.
    const ThingClass thingClass = supportedThings().findById(thingClassId);
    if (!thingClass.isValid()) {
        qCWarning(dcThing()) << "Cannot add a thing of the unknown class" << thingClassId.toString();
        return Thing::ThingErrorThingClassNotFound;
    }

    ParamList validated;
    const Thing::ThingError error = validateParams(thingClass.paramTypes(), params, &validated);
    if (error != Thing::ThingErrorNoError) {
        qCWarning(dcThing()) << "Cannot add a thing of class" << thingClass.name() << ":" << error;
        return error;
    }

    // A new random id is given to every added thing.
    Thing *thing = createThing(thingClass, ThingId::createUuid(), name, validated);
    // Watched before saving and announcing, so its state changes from now on are forwarded and
    // saved.
    watchThing(thing);
    qCInfo(dcThing()) << "Added thing" << thing->name() << thing->id().toString() << "of class" << thingClass.name();
    // Saved at once rather than through the timer; m_unsaved records whether that worked.
    saveThings();
    if (thingId)
        *thingId = thing->id();
    emit thingAdded(thing);
    return Thing::ThingErrorNoError;
}

Thing::ThingError ZenqoThingManager::removeConfiguredThing(const ThingId &thingId)
{
    Thing *thing = findConfiguredThing(thingId);
    if (!thing) {
        qCWarning(dcThing()) << "Cannot remove the unknown thing" << thingId.toString();
        return Thing::ThingErrorThingNotFound;
    }

    // Removed from the list before saving, so the written file no longer contains it.
    m_things.removeAll(thing);
    m_simulation->removeThing(thing);
    // Drops every connection from the thing to this manager, so later changes on it trigger no
    // save or signal.
    disconnect(thing, nullptr, this, nullptr);
    qCInfo(dcThing()) << "Removed thing" << thing->name() << thingId.toString();
    saveThings();
    emit thingRemoved(thingId);
    // Listeners of thingRemoved may still look at the thing while the signal is delivered.
    thing->deleteLater();
    return Thing::ThingErrorNoError;
}

Thing::ThingError ZenqoThingManager::executeAction(const Action &action)
{
    Thing *thing = findConfiguredThing(action.thingId());
    if (!thing)
        return finishAction(action, Thing::ThingErrorThingNotFound);

    const ThingClass thingClass = thing->thingClass();
    const ActionType actionType = thingClass.actionTypes().findById(action.actionTypeId());
    // A null id means the class has no action type with that id.
    if (actionType.id().isNull())
        return finishAction(action, Thing::ThingErrorActionTypeNotFound);

    ParamList params;
    const Thing::ThingError error = validateParams(actionType.paramTypes(), action.params(), &params);
    if (error != Thing::ThingErrorNoError)
        return finishAction(action, error);

    // Every action of the simulated things sets the state with its own id, to the param of that id.
    const StateType stateType = thingClass.stateTypes().findById(actionType.id());
    const QVariant value = params.paramValue(actionType.id());
    // For example, with a state range of 0 to 100, a value of 150 fails with an invalid parameter.
    if (!isWithinRange(stateType, value))
        return finishAction(action, Thing::ThingErrorInvalidParameter);

    qCDebug(dcThing()) << "Setting" << stateType.name() << "of" << thing->name() << "to" << value << "for"
                       << action.actorUsername() << "from" << action.sourceName();
    // Through watchThing's connection, a resulting change is announced with thingStateChanged and
    // schedules a save.
    thing->setStateValue(stateType.id(), value);
    // The reported action carries the validated params, so defaults filled in are visible to
    // listeners.
    Action executed = action;
    executed.setParams(params);
    return finishAction(executed, Thing::ThingErrorNoError);
}

QString ZenqoThingManager::stateFile() const
{
    return m_stateFile.fileName();
}

SimulatedIntegrations *ZenqoThingManager::simulation() const
{
    return m_simulation;
}

Thing *ZenqoThingManager::createThing(const ThingClass &thingClass, const ThingId &thingId, const QString &name,
                                      const ParamList &params)
{
    // Parented to the manager, so things not removed are deleted with it.
    Thing *thing = new Thing(thingClass, thingId, this);
    // An empty name is replaced by the class's display name.
    thing->setName(name.isEmpty() ? thingClass.displayName() : name);
    thing->setParams(params);
    m_things.append(thing);
    return thing;
}

void ZenqoThingManager::watchThing(Thing *thing)
{
    // Each state change is first forwarded as thingStateChanged and then marks the things as
    // needing a save.
    connect(thing, &Thing::stateValueChanged, this, [this, thing](const StateTypeId &stateTypeId, const QVariant &value) {
        emit thingStateChanged(thing, stateTypeId, value);
        onThingChanged();
    });
    connect(thing, &Thing::nameChanged, this, &ZenqoThingManager::onThingChanged);
    // After our own connection, so a change the simulation derives is announced after its cause.
    m_simulation->addThing(thing);
}

Thing::ThingError ZenqoThingManager::finishAction(const Action &action, Thing::ThingError status)
{
    if (status != Thing::ThingErrorNoError) {
        qCWarning(dcThing()) << "Action" << action.actionTypeId().toString() << "on thing"
                             << action.thingId().toString() << "failed:" << status;
    }
    // Emitted for failed actions too, so listeners see every outcome.
    emit actionExecuted(action, status);
    return status;
}

void ZenqoThingManager::loadThings()
{
    const QJsonArray entries = m_stateFile.load();
    for (const QJsonValue &entry : entries) {
        // An entry that is not an object becomes an empty object, fails to load and is kept as it
        // was.
        Thing *thing = loadThing(entry.toObject());
        if (!thing) {
            qCWarning(dcThing()) << "Keeping the entry" << entry << "of" << m_stateFile.fileName()
                                 << "in the file, it could not be loaded";
            m_unloadableEntries.append(entry);
        }
    }
    // Watched only now: restoring a state is no change to announce, save, or simulate as a plug-in.
    for (Thing *thing : std::as_const(m_things))
        watchThing(thing);
    qCInfo(dcThing()) << "Loaded" << m_things.count() << "things from" << m_stateFile.fileName();
}

Thing *ZenqoThingManager::loadThing(const QJsonObject &entry)
{
    const ThingId thingId(entry.value(QStringLiteral("id")).toString());
    const ThingClass thingClass = supportedThings().findById(QUuid(entry.value(QStringLiteral("thingClassId")).toString()));
    // Entries with a null id, an id already loaded, or an unknown class are not loaded; for a
    // duplicate id, the first entry wins.
    if (thingId.isNull() || findConfiguredThing(thingId) || !thingClass.isValid())
        return nullptr;

    ParamList params;
    const ParamList stored = paramsFromJson(entry.value(QStringLiteral("params")).toObject());
    // Stored params pass the same checks as new ones, and missing ones get their defaults.
    if (validateParams(thingClass.paramTypes(), stored, &params) != Thing::ThingErrorNoError)
        return nullptr;

    Thing *thing = createThing(thingClass, thingId, entry.value(QStringLiteral("name")).toString(), params);
    // States are set before watchThing connects, so restoring them emits nothing from this
    // manager.
    restoreStates(thing, entry.value(QStringLiteral("states")).toObject());
    return thing;
}

void ZenqoThingManager::restoreStates(Thing *thing, const QJsonObject &states)
{
    const StateTypes stateTypes = thing->thingClass().stateTypes();
    for (const StateType &stateType : stateTypes) {
        const QJsonValue stored = states.value(idToString(stateType.id()));
        // A state absent from the file keeps the value the thing starts with.
        if (stored.isUndefined())
            continue;
        const QVariant value = convertValue(stored.toVariant(), stateType.type());
        if (value.isValid())
            thing->setStateValue(stateType.id(), value);
        else
            qCWarning(dcThing()) << "Ignoring the stored value" << stored << "of state" << stateType.name() << "of"
                                 << thing->name();
    }
}

QJsonObject ZenqoThingManager::thingToJson(const Thing *thing)
{
    QJsonObject states;
    const StateTypes stateTypes = thing->thingClass().stateTypes();
    for (const StateType &stateType : stateTypes)
        states.insert(idToString(stateType.id()), QJsonValue::fromVariant(thing->stateValue(stateType.id())));

    return {
        {QStringLiteral("id"), idToString(thing->id())},
        {QStringLiteral("thingClassId"), idToString(thing->thingClassId())},
        {QStringLiteral("name"), thing->name()},
        {QStringLiteral("params"), paramsToJson(thing->params())},
        {QStringLiteral("states"), states},
    };
}

void ZenqoThingManager::onThingChanged()
{
    m_unsaved = true;
    // A running timer is not restarted, so the first change in a pass decides when the save runs.
    if (!m_saveTimer.isActive())
        m_saveTimer.start();
}

void ZenqoThingManager::saveThings()
{
    // Stopping the timer means a direct save also cancels a pending deferred one.
    m_saveTimer.stop();
    QJsonArray entries;
    for (const Thing *thing : std::as_const(m_things))
        entries.append(thingToJson(thing));
    // Unloadable entries go after the loaded things, so their position in the file may move, but
    // their content does not change.
    for (const QJsonValue &entry : std::as_const(m_unloadableEntries))
        entries.append(entry);
    // A failed save leaves m_unsaved set, so the destructor tries again.
    m_unsaved = !m_stateFile.save(entries);
}
