#ifndef ACTIONTYPE_H
#define ACTIONTYPE_H

#include "paramtype.h"

// Describes one action a thing class offers, with the parameters it takes.
class ActionType : public TypeDescription
{
public:
    ActionType() = default;
    ActionType(const ActionTypeId &id, const QString &name, const ParamTypes &paramTypes = ParamTypes());

    ParamTypes paramTypes() const;

private:
    ParamTypes m_paramTypes;
};

using ActionTypes = TypedList<ActionType>;

#endif // ACTIONTYPE_H
