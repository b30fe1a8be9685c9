#include "actiontype.h"

ActionType::ActionType(const ActionTypeId &id, const QString &name, const ParamTypes &paramTypes)
    : m_id(id)
    , m_name(name)
    , m_displayName(name)
    , m_paramTypes(paramTypes)
{
}

ActionTypeId ActionType::id() const
{
    return m_id;
}

QString ActionType::name() const
{
    return m_name;
}

QString ActionType::displayName() const
{
    return m_displayName;
}

void ActionType::setDisplayName(const QString &displayName)
{
    m_displayName = displayName;
}

ParamTypes ActionType::paramTypes() const
{
    return m_paramTypes;
}
