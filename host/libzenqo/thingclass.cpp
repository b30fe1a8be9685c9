/*
 * A plain value type describing a kind of thing; each getter returns a copy and each setter
 * replaces the whole member, so changing one state type means setting the full list again.
 */
#include "thingclass.h"

// The display name starts equal to the name until setDisplayName replaces it.
ThingClass::ThingClass(const ThingClassId &id, const QString &name)
    : m_id(id)
    , m_name(name)
    , m_displayName(name)
{
}

ThingClassId ThingClass::id() const
{
    return m_id;
}

QString ThingClass::name() const
{
    return m_name;
}

QString ThingClass::displayName() const
{
    return m_displayName;
}

void ThingClass::setDisplayName(const QString &displayName)
{
    m_displayName = displayName;
}

QStringList ThingClass::interfaces() const
{
    return m_interfaces;
}

void ThingClass::setInterfaces(const QStringList &interfaces)
{
    m_interfaces = interfaces;
}

ParamTypes ThingClass::paramTypes() const
{
    return m_paramTypes;
}

void ThingClass::setParamTypes(const ParamTypes &paramTypes)
{
    m_paramTypes = paramTypes;
}

StateTypes ThingClass::stateTypes() const
{
    return m_stateTypes;
}

void ThingClass::setStateTypes(const StateTypes &stateTypes)
{
    m_stateTypes = stateTypes;
}

ActionTypes ThingClass::actionTypes() const
{
    return m_actionTypes;
}

void ThingClass::setActionTypes(const ActionTypes &actionTypes)
{
    m_actionTypes = actionTypes;
}

bool ThingClass::isValid() const
{
    // Only id and name decide validity; empty interface, param, state or action lists are allowed.
    return !m_id.isNull() && !m_name.isEmpty();
}
