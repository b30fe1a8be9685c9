/*
 * Adds parameter types to TypeDescription's id and name.
 */
#include "actiontype.h"

ActionType::ActionType(const ActionTypeId &id, const QString &name, const ParamTypes &paramTypes)
    : TypeDescription(id, name)
    , m_paramTypes(paramTypes)
{
}

ParamTypes ActionType::paramTypes() const
{
    return m_paramTypes;
}
