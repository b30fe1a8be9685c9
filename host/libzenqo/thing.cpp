/*
 * Thing keeps its class by value and its state values in a hash keyed by state type id; lookups by
 * name first resolve the id through the class's param or state types. setStateValue converts a
 * value to the declared type and emits stateValueChanged only when the stored value changes.
 * Things filters or searches thing pointers linearly.
 */
#include "thing.h"

Thing::Thing(const ThingClass &thingClass, const ThingId &id, QObject *parent)
    : QObject(parent)
    , m_thingClass(thingClass)
    , m_id(id)
{
    // Each declared state gets an entry up front, so hasState by id is true for it before any
    // update.
    const StateTypes stateTypes = thingClass.stateTypes();
    for (const StateType &stateType : stateTypes)
        m_states.insert(stateType.id(), stateType.defaultValue());
}

ThingId Thing::id() const
{
    return m_id;
}

ThingClassId Thing::thingClassId() const
{
    return m_thingClass.id();
}

ThingClass Thing::thingClass() const
{
    return m_thingClass;
}

QString Thing::name() const
{
    return m_name;
}

void Thing::setName(const QString &name)
{
    if (m_name == name)
        return;
    m_name = name;
    emit nameChanged();
}

ParamList Thing::params() const
{
    return m_params;
}

void Thing::setParams(const ParamList &params)
{
    m_params = params;
}

QVariant Thing::paramValue(const QString &paramName) const
{
    return m_params.paramValue(m_thingClass.paramTypes().findByName(paramName).id());
}

bool Thing::hasState(const QString &stateName) const
{
    return hasState(m_thingClass.stateTypes().findByName(stateName).id());
}

bool Thing::hasState(const StateTypeId &stateTypeId) const
{
    // A null id is never reported as present, even if the hash held an entry for it.
    return !stateTypeId.isNull() && m_states.contains(stateTypeId);
}

QVariant Thing::stateValue(const QString &stateName) const
{
    return stateValue(m_thingClass.stateTypes().findByName(stateName).id());
}

QVariant Thing::stateValue(const StateTypeId &stateTypeId) const
{
    return m_states.value(stateTypeId);
}

void Thing::setStateValue(const QString &stateName, const QVariant &value)
{
    setStateValue(m_thingClass.stateTypes().findByName(stateName).id(), value);
}

void Thing::setStateValue(const StateTypeId &stateTypeId, const QVariant &value)
{
    const StateType stateType = m_thingClass.stateTypes().findById(stateTypeId);
    // An id the class does not declare is ignored, so the hash never gains undeclared states.
    if (stateType.id().isNull())
        return;

    // Keep the declared type, so listeners and JSON clients always see the same kind of value.
    QVariant converted = value;
    // For example, a Double 16.0 given to an Int state is stored as Int 16.
    if (stateType.type() != QMetaType::UnknownType && converted.metaType().id() != stateType.type())
        converted.convert(QMetaType(stateType.type()));

    // Comparing after conversion means an equal value of another type emits no change.
    if (m_states.value(stateTypeId) == converted)
        return;
    m_states.insert(stateTypeId, converted);
    emit stateValueChanged(stateTypeId, converted, stateType.minValue(), stateType.maxValue(),
                           stateType.possibleValues());
}

Things::Things(const QList<Thing *> &other)
    : QList<Thing *>(other)
{
}

Things Things::filterByInterface(const QString &interface) const
{
    Things result;
    for (Thing *thing : *this) {
        // A thing matches only when its class lists the interface string exactly.
        if (thing->thingClass().interfaces().contains(interface))
            result.append(thing);
    }
    return result;
}

Things Things::filterByThingClassId(const ThingClassId &thingClassId) const
{
    Things result;
    for (Thing *thing : *this) {
        if (thing->thingClassId() == thingClassId)
            result.append(thing);
    }
    return result;
}

Thing *Things::findById(const ThingId &thingId) const
{
    for (Thing *thing : *this) {
        if (thing->id() == thingId)
            return thing;
    }
    return nullptr;
}
