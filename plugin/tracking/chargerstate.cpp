/*
 * Finds a charger's sessions by position: the open one is the last, while the unconfirmed one is
 * the first.
 */
#include "chargerstate.h"

ChargerState::TrackedSession *ChargerState::openSession()
{
    if (sessions.isEmpty() || sessions.last().end)
        return nullptr;
    return &sessions.last();
}

ChargerState::TrackedSession *ChargerState::firstUnconfirmedSession()
{
    if (sessions.isEmpty() || sessions.first().isConfirmed())
        return nullptr;
    return &sessions.first();
}

bool ChargerState::holdsSession(uint sessionId) const
{
    if (endingSessionIds.contains(sessionId))
        return true;
    return !sessions.isEmpty() && sessions.first().sessionId == sessionId;
}
