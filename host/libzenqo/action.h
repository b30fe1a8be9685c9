#ifndef ACTION_H
#define ACTION_H

#include "param.h"

// A request to execute one action on a thing, with who asked for it and from
// where (for example a user through an app, an RFID reader, a rule).
class Action
{
public:
    Action() = default;
    Action(const ActionTypeId &actionTypeId, const ThingId &thingId, const ParamList &params = ParamList());

    ActionTypeId actionTypeId() const;
    ThingId thingId() const;

    ParamList params() const;
    void setParams(const ParamList &params);
    QVariant paramValue(const ParamTypeId &paramTypeId) const;

    QString actorUsername() const;
    void setActorUsername(const QString &actorUsername);
    QString actorDisplayName() const;
    void setActorDisplayName(const QString &actorDisplayName);
    QString sourceName() const;
    void setSourceName(const QString &sourceName);

private:
    ActionTypeId m_actionTypeId;
    ThingId m_thingId;
    ParamList m_params;
    QString m_actorUsername;
    QString m_actorDisplayName;
    QString m_sourceName;
};

Q_DECLARE_METATYPE(Action)

#endif // ACTION_H
