#ifndef CHARGERSTATE_H
#define CHARGERSTATE_H

#include "actionattribution.h"
#include "sessionauthorization.h"

#include <typeutils.h>

#include <QDateTime>
#include <QList>
#include <QSet>
#include <QString>

#include <optional>

// Everything the manager keeps for one monitored charger: its plug-ins from
// the moment they happen until the store holds their end, and what belongs
// to them meanwhile. The manager creates it when it starts monitoring the
// charger and drops it when the charger goes.
//
// Events of a charger never wait for the store: a plug-in, a reading or an
// unplug that comes before the store has confirmed the row it belongs to is
// kept with its session and applied once the row's id is known, so each row
// ends as it would had the store answered at once.
struct ChargerState
{
    // One value of a charger's energy state, with the time it came.
    struct Reading
    {
        QDateTime timestamp;
        double value = 0;

        bool isValid() const { return timestamp.isValid(); }
    };

    // What an unplug hands to the store's finishSession().
    struct SessionEnd
    {
        QDateTime timestamp;
        double energyEnd = 0;
        ThingId carId;
        QString carName;
    };

    // One plug-in, from its start until its end is queued in the store.
    struct TrackedSession
    {
        // 0 until the store has confirmed the row.
        uint sessionId = 0;
        // The plug-in time, or the stored start of a session re-adopted after
        // a restart.
        QDateTime startTimestamp;
        // The trigger of the session is settled: later actions are not written.
        bool attributed = false;
        // logStartSession() carried the recent charging action as its trigger.
        bool startCarriedTrigger = false;

        // Waiting for the row to be confirmed.
        SessionAuthorization parkedAuthorization;
        ActionAttribution parkedAttribution;
        Reading pendingSessionEnergy;
        Reading pendingMeterReading;
        std::optional<SessionEnd> end;

        // The meter's last value while the session was open, and the time of
        // its last reading of either kind: its end when a new plug-in comes
        // without an unplug before it.
        double lastMeterReading = 0;
        QDateTime lastUpdate;

        bool isConfirmed() const { return sessionId != 0; }
    };

    // In plug-in order: sessions not confirmed yet, and the session that is
    // open now, always the last one. Only the first can be confirmed, because
    // the store confirms rows in the order they were asked for.
    QList<TrackedSession> sessions;
    // Sessions whose end is in the store's queue, until the store reports
    // them finished.
    QSet<uint> endingSessionIds;
    // The last action that switched charging on, kept for the next plug-in.
    ActionAttribution lastChargingAction;

    // The plug-in that is not over yet, confirmed or not; null when idle.
    TrackedSession *openSession();
    // The oldest session whose row the store has still to confirm.
    TrackedSession *firstUnconfirmedSession();
    // Whether the session is this charger's active or ending one.
    bool holdsSession(uint sessionId) const;
};

#endif // CHARGERSTATE_H
