#ifndef ACTIONTYPE_H
#define ACTIONTYPE_H

#include "paramtype.h"

// Describes one action a thing class offers, with the parameters it takes.
class ActionType
{
public:
    ActionType() = default;
    ActionType(const ActionTypeId &id, const QString &name, const ParamTypes &paramTypes = ParamTypes());

    ActionTypeId id() const;
    QString name() const;
    QString displayName() const;
    void setDisplayName(const QString &displayName);
    ParamTypes paramTypes() const;

private:
    ActionTypeId m_id;
    QString m_name;
    QString m_displayName;
    ParamTypes m_paramTypes;
};

using ActionTypes = TypedList<ActionType>;

#endif // ACTIONTYPE_H
