#ifndef THINGCLASS_H
#define THINGCLASS_H

#include "actiontype.h"
#include "paramtype.h"
#include "statetype.h"

#include <QStringList>

// The description of a kind of thing: the interfaces it implements (such as
// "evcharger"), its parameters, its states and its actions.
class ThingClass
{
public:
    ThingClass() = default;
    ThingClass(const ThingClassId &id, const QString &name);

    ThingClassId id() const;
    QString name() const;
    QString displayName() const;
    void setDisplayName(const QString &displayName);

    QStringList interfaces() const;
    void setInterfaces(const QStringList &interfaces);

    ParamTypes paramTypes() const;
    void setParamTypes(const ParamTypes &paramTypes);
    StateTypes stateTypes() const;
    void setStateTypes(const StateTypes &stateTypes);
    ActionTypes actionTypes() const;
    void setActionTypes(const ActionTypes &actionTypes);

    bool isValid() const;

private:
    ThingClassId m_id;
    QString m_name;
    QString m_displayName;
    QStringList m_interfaces;
    ParamTypes m_paramTypes;
    StateTypes m_stateTypes;
    ActionTypes m_actionTypes;
};

using ThingClasses = TypedList<ThingClass>;

#endif // THINGCLASS_H
