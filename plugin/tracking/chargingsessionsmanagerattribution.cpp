// Authorization and action attribution of ChargingSessionsManager: matches
// the RFID authorization and the action that switched charging on to the
// session they belong to, and writes them once the session row exists.

#include "chargingsessionsmanager.h"

#include "chargingsessionsdatabase.h"

#include <thingmanager.h>

// Empty unless the thing implements the "rfid" interface. The three authorized states are read by
// name and returned together only when isUsable() accepts them, so callers test the result rather
// than the thing.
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

// Routes a usable authorization by the charger's phase. With a session row it is written at once,
// and unlike the action trigger every later authorization is written again. When the charger is
// plugged in but has no row yet, the authorization is parked, replacing an earlier parked one,
// until settleAttributionOfNewSession() applies it.
void ChargingSessionsManager::handleAuthorization(Thing *evCharger, const SessionAuthorization &authorization)
{
    if (!evCharger || !authorization.isUsable())
        return;

    if (m_activeSessions.contains(evCharger)) {
        m_database->setSessionAuthorization(m_activeSessions.value(evCharger), authorization.username,
                                            authorization.displayName, authorization.tagHash);
    } else if (m_pluggedInTimestamps.contains(evCharger)) {
        m_pendingAuthorizations.insert(evCharger, authorization);
    }
    // Idle: the next plug-in reads the states from the charger again.
}

// True only for an action named power, chargingPower or chargingEnabled whose first bool parameter
// is true. For example, chargingEnabled with false, or such an action with no bool parameter,
// gives false.
bool ChargingSessionsManager::isChargingEnableAction(Thing *thing, const Action &action) const
{
    if (!thing)
        return false;

    const QString actionName = thing->thingClass().actionTypes().findById(action.actionTypeId()).name();
    if (actionName != QLatin1String("power") && actionName != QLatin1String("chargingPower")
            && actionName != QLatin1String("chargingEnabled")) {
        return false;
    }

    const ParamList params = action.params();
    for (const Param &param : params) {
        if (param.value().metaType() == QMetaType::fromType<bool>())
            return param.value().toBool();
    }
    return false;
}

void ChargingSessionsManager::onThingActionExecuted(const Action &action, Thing::ThingError status)
{
    // Failed actions, and actions on things that are not watched chargers, are ignored.
    if (status != Thing::ThingErrorNoError)
        return;

    Thing *evCharger = m_thingManager->findConfiguredThing(action.thingId());
    if (!evCharger || !m_evChargers.contains(evCharger))
        return;

    // Switching charging off is never attributed.
    if (!isChargingEnableAction(evCharger, action))
        return;

    ActionAttribution attribution;
    attribution.username = action.actorUsername();
    attribution.displayName = action.actorDisplayName();
    attribution.sourceName = action.sourceName();
    // Stamped with the system clock at execution; the window checks compare this time with the
    // plug-in and the session start.
    attribution.timestamp = QDateTime::currentDateTime();
    if (!attribution.isUsable())
        return;

    // Kept even when no session is near, so a session started later can still find its trigger
    // through recentChargingAction().
    m_lastChargingActions.insert(evCharger, attribution);
    handleActionAttribution(evCharger, attribution);
}

// The charger's last enabling action, returned only when it lies within the attribution window of
// the reference. An invalid reference or no usable action gives an empty result.
ActionAttribution ChargingSessionsManager::recentChargingAction(Thing *evCharger, const QDateTime &reference) const
{
    const ActionAttribution lastAction = m_lastChargingActions.value(evCharger);
    if (!lastAction.isUsable() || !reference.isValid() || !isWithinAttributionWindow(lastAction.timestamp, reference))
        return ActionAttribution();
    return lastAction;
}

void ChargingSessionsManager::handleActionAttribution(Thing *evCharger, const ActionAttribution &attribution)
{
    if (!evCharger || !attribution.isUsable())
        return;

    // With a session running, only the first action inside the window of the session start is
    // written. When the start time is unknown, the window check is skipped.
    if (m_activeSessions.contains(evCharger)) {
        const uint sessionId = m_activeSessions.value(evCharger);
        // The trigger of a session is written at most once after its start.
        if (m_attributedSessions.contains(sessionId))
            return;

        const QDateTime sessionStart = m_sessionStartTimestamps.value(evCharger);
        if (sessionStart.isValid() && !isWithinAttributionWindow(attribution.timestamp, sessionStart))
            return;

        m_attributedSessions.insert(sessionId);
        m_database->setSessionActionAttribution(sessionId, attribution.username, attribution.displayName,
                                                attribution.sourceName);
        return;
    }

    // Without a row yet, an action near the plug-in is parked, replacing an earlier parked one.
    const QDateTime pluggedIn = m_pluggedInTimestamps.value(evCharger);
    if (pluggedIn.isValid() && isWithinAttributionWindow(attribution.timestamp, pluggedIn))
        m_pendingActionAttributions.insert(evCharger, attribution);
    // Idle: the action waits in m_lastChargingActions for the next plug-in.
}

// Needs the charger already in m_activeSessions with this row id. The parked items go back through
// handleAuthorization() and handleActionAttribution(), which would otherwise park them again.
void ChargingSessionsManager::settleAttributionOfNewSession(Thing *evCharger, uint sessionId)
{
    // The trigger already went into the row with the start; later actions must not replace it.
    if (!m_pendingActionAttributions.contains(evCharger)
            && recentChargingAction(evCharger, m_sessionStartTimestamps.value(evCharger)).isUsable()) {
        // Marking the session keeps a later action in the window from overwriting that trigger.
        // With a parked action the mark is left to handleActionAttribution(), which writes the
        // action and marks the session.
        m_attributedSessions.insert(sessionId);
    }

    // take() removes each parked entry, so it is applied only once.
    if (m_pendingAuthorizations.contains(evCharger))
        handleAuthorization(evCharger, m_pendingAuthorizations.take(evCharger));

    if (m_pendingActionAttributions.contains(evCharger))
        handleActionAttribution(evCharger, m_pendingActionAttributions.take(evCharger));
}
