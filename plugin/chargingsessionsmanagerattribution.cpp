// Authorization and action attribution of ChargingSessionsManager: matches
// the RFID authorization and the action that switched charging on to the
// session they belong to, and writes them once the session row exists.

#include "chargingsessionsmanager.h"

#include "chargingsessionsdatabase.h"

#include <thingmanager.h>

#include <utility>

SessionAuthorization ChargingSessionsManager::authorizationFromThing(Thing *thing) const
{
    if (!thing || !thing->thingClass().interfaces().contains(QStringLiteral("rfid")))
        return SessionAuthorization();

    SessionAuthorization authorization;
    authorization.username = thing->stateValue(QStringLiteral("authorizedUsername")).toString();
    authorization.displayName = thing->stateValue(QStringLiteral("authorizedDisplayName")).toString();
    authorization.tagHash = thing->stateValue(QStringLiteral("authorizedTagHash")).toString();
    return authorization.isUsable() ? authorization : SessionAuthorization();
}

// Only a usable authorization matters here: a confirmed session gets it written at once, an
// unconfirmed one keeps it for settleAttributionOfNewSession.
void ChargingSessionsManager::handleAuthorization(Thing *evCharger, const SessionAuthorization &authorization)
{
    if (!evCharger || !authorization.isUsable())
        return;

    ChargerState::TrackedSession *open = openSession(evCharger);
    // Idle: the next plug-in reads the states from the charger again.
    if (!open)
        return;

    if (open->isConfirmed()) {
        m_database->setSessionAuthorization(open->sessionId, authorization.username,
                                            authorization.displayName, authorization.tagHash);
    } else {
        // A second authorization arriving before the session is confirmed replaces the parked one,
        // so only the latest is written.
        open->parkedAuthorization = authorization;
    }
}

// Decides whether an action switched charging on; callers use it to ignore switch-off and
// unrelated actions.
bool ChargingSessionsManager::isChargingEnableAction(Thing *thing, const Action &action) const
{
    if (!thing)
        return false;

    // The action is classified by the name of its action type in the thing's class; only power,
    // chargingPower and chargingEnabled count.
    const QString actionName = thing->thingClass().actionTypes().findById(action.actionTypeId()).name();
    if (actionName != QLatin1String("power") && actionName != QLatin1String("chargingPower")
            && actionName != QLatin1String("chargingEnabled")) {
        return false;
    }

    const ParamList params = action.params();
    // The first parameter that holds a bool decides; an action without any bool parameter is not
    // treated as enabling.
    for (const Param &param : params) {
        if (param.value().metaType() == QMetaType::fromType<bool>())
            return param.value().toBool();
    }
    return false;
}

void ChargingSessionsManager::onThingActionExecuted(const Action &action, Thing::ThingError status)
{
    if (status != Thing::ThingErrorNoError)
        return;

    // Only actions that completed without error on a monitored charger are considered; things for
    // which chargerState gives null are skipped.
    Thing *evCharger = m_thingManager->findConfiguredThing(action.thingId());
    ChargerState *state = evCharger ? chargerState(evCharger) : nullptr;
    if (!state)
        return;

    // Switching charging off is never attributed.
    if (!isChargingEnableAction(evCharger, action))
        return;

    ActionAttribution attribution;
    attribution.username = action.actorUsername();
    attribution.displayName = action.actorDisplayName();
    attribution.sourceName = action.sourceName();
    // The timestamp is when the executed action is reported, and it is what the attribution window
    // is measured against.
    attribution.timestamp = QDateTime::currentDateTime();
    if (!attribution.isUsable())
        return;

    // Kept on the charger state even while idle, so recentChargingAction can attribute a plug-in
    // that follows shortly after the action.
    state->lastChargingAction = attribution;
    handleActionAttribution(evCharger, attribution);
}

// Returns the charger's last enabling action only if it lies within the attribution window of the
// reference time, otherwise an empty attribution.
ActionAttribution ChargingSessionsManager::recentChargingAction(Thing *evCharger, const QDateTime &reference) const
{
    const auto state = m_chargers.constFind(evCharger);
    const ActionAttribution lastAction = state == m_chargers.cend() ? ActionAttribution() : state->lastChargingAction;
    if (!lastAction.isUsable() || !reference.isValid() || !isWithinAttributionWindow(lastAction.timestamp, reference))
        return ActionAttribution();
    return lastAction;
}

void ChargingSessionsManager::handleActionAttribution(Thing *evCharger, const ActionAttribution &attribution)
{
    if (!evCharger || !attribution.isUsable())
        return;

    ChargerState::TrackedSession *open = openSession(evCharger);
    // Idle: the action waits as the last charging action for the next plug-in.
    if (!open)
        return;

    if (open->isConfirmed()) {
        writeActionAttribution(open, attribution);
        return;
    }
    // Before confirmation, an action is parked only when it lies within the window around the
    // session start; a later qualifying action overwrites the parked one.
    if (open->startTimestamp.isValid() && isWithinAttributionWindow(attribution.timestamp, open->startTimestamp))
        open->parkedAttribution = attribution;
}

void ChargingSessionsManager::writeActionAttribution(ChargerState::TrackedSession *session,
                                                     const ActionAttribution &attribution)
{
    // The trigger of a session is written at most once after its start.
    if (session->attributed)
        return;
    // Without a valid start timestamp the window check is skipped and the attribution is accepted.
    if (session->startTimestamp.isValid() && !isWithinAttributionWindow(attribution.timestamp, session->startTimestamp))
        return;

    // The flag is set before the store call, so any later action for this session returns early
    // above.
    session->attributed = true;
    m_database->setSessionActionAttribution(session->sessionId, attribution.username, attribution.displayName,
                                            attribution.sourceName);
}

// Run once the session row exists: writes what was parked while the session was unconfirmed.
void ChargingSessionsManager::settleAttributionOfNewSession(ChargerState::TrackedSession *session)
{
    // std::exchange empties the parked fields, so a repeated call cannot write the same values
    // twice.
    const SessionAuthorization authorization = std::exchange(session->parkedAuthorization, {});
    const ActionAttribution attribution = std::exchange(session->parkedAttribution, {});

    // The trigger already went into the row with the start; later actions must not replace it.
    if (!attribution.isUsable() && session->startCarriedTrigger)
        session->attributed = true;

    if (authorization.isUsable()) {
        m_database->setSessionAuthorization(session->sessionId, authorization.username,
                                            authorization.displayName, authorization.tagHash);
    }
    if (attribution.isUsable())
        writeActionAttribution(session, attribution);
}
