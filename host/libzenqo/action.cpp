/*
 * Holds an action request as a plain value. The type id and target thing id are fixed at
 * construction, the parameters can be replaced later, and the actor and source fields stay empty
 * until a caller sets them.
 */
#include "action.h"

Action::Action(const ActionTypeId &actionTypeId, const ThingId &thingId, const ParamList &params)
    : m_actionTypeId(actionTypeId)
    , m_thingId(thingId)
    , m_params(params)
{
}

ActionTypeId Action::actionTypeId() const
{
    return m_actionTypeId;
}

ThingId Action::thingId() const
{
    return m_thingId;
}

ParamList Action::params() const
{
    return m_params;
}

void Action::setParams(const ParamList &params)
{
    m_params = params;
}

QVariant Action::paramValue(const ParamTypeId &paramTypeId) const
{
    // Looks the value up in the parameter list by type id.
    return m_params.paramValue(paramTypeId);
}

QString Action::actorUsername() const
{
    return m_actorUsername;
}

void Action::setActorUsername(const QString &actorUsername)
{
    m_actorUsername = actorUsername;
}

QString Action::actorDisplayName() const
{
    return m_actorDisplayName;
}

void Action::setActorDisplayName(const QString &actorDisplayName)
{
    m_actorDisplayName = actorDisplayName;
}

QString Action::sourceName() const
{
    return m_sourceName;
}

void Action::setSourceName(const QString &sourceName)
{
    m_sourceName = sourceName;
}
