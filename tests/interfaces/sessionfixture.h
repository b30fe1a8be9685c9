#ifndef SESSIONFIXTURE_H
#define SESSIONFIXTURE_H

#include <typeutils.h>

#include <QString>
#include <QtGlobal>

class ChargingSessionsDatabase;

// The sessions the tests of the sessions service and its client read, written
// through the store's own writes into a fresh store, so their ids are 1 to 4.
// Hours count from a fixed day.
//
//   1  car A  01:00-02:00  authorized alice (tag-a)
//   2  car B  03:00-04:00  authorized bob (tag-b)
//   3  car A  05:00-06:00  authorized alice (tag-c), triggered by carol
//   4  car A  since 07:00, still open
class SessionFixture
{
public:
    static const ThingId carA;
    static const ThingId carB;
    // A car that has no sessions.
    static const ThingId carC;

    static qint64 timestamp(double hours);

    // Waits (bounded) for every write; false when one did not complete.
    static bool write(ChargingSessionsDatabase *database);

    // Adds finished sessions straight to the file of a store (which the store
    // has created), as an import would, in one transaction: session k starts
    // k hours after the fixture's day (every tenth in the same second as the
    // one before it, and ending earlier), alternately of car A and car B, with every text padded
    // to textLength characters. Returns the start of the last session, or 0
    // when the file could not be written.
    static qint64 writeMany(const QString &databasePath, int count, int textLength);
    // About 2.6 kB a session in a GetSessions reply: 16,000 sessions make
    // about 40 MB, beyond the 32 MiB the bus daemon takes in one message.
    static constexpr int largeTextLength = 220;
    static constexpr int largeStoreSessions = 16000;
};

#endif // SESSIONFIXTURE_H
