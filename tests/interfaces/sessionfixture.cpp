/*
 * Writes the session fixture into a charging-sessions store, and bulk-inserts large sets of
 * sessions straight into its SQLite file. write() goes through the store's own logStartSession and
 * finishSession and waits on the store's signals after each write, so the store assigns the ids.
 * writeMany() bypasses the store with one prepared INSERT inside a single transaction. Both take
 * their times from timestamp(), which counts hours from one fixed second.
 */
#include "sessionfixture.h"

#include <chargingsessionsdatabase.h>

#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>

namespace {

// Base of every fixture time, in seconds since the epoch; timestamp(1.5) is this value plus 5400.
const qint64 fixtureDay = 1700000000;
// How long, in milliseconds, startSession and finishSession wait for the store to report a write.
const int writeTimeoutMs = 10000;

// The one charger that every fixture session belongs to.
const ThingId evChargerId(QStringLiteral("{5d3e8f2a-7c41-4b9e-a0d6-2f1c9b8e4a73}"));

// One session as write() describes it; the hours go through SessionFixture::timestamp, and write()
// passes empty strings for a session with no trigger.
struct FixtureSession
{
    ThingId carId;
    QString carName;
    double startHour = 0;
    double endHour = 0;
    double energyStart = 0;
    double energyEnd = 0;
    QString authorizedUsername;
    QString authorizedDisplayName;
    QString authorizedTagHash;
    QString triggerUsername;
    QString triggerDisplayName;
    QString triggerSourceName;
};

// Starts a session and returns the id found in the second argument of the first
// databaseSessionAdded signal, or 0 when no signal arrives in time. The spy exists before the
// call, so a signal emitted during the call is still caught.
uint startSession(ChargingSessionsDatabase *database, const FixtureSession &session)
{
    QSignalSpy added(database, &ChargingSessionsDatabase::databaseSessionAdded);
    database->logStartSession(evChargerId, QStringLiteral("Garage wallbox"), QStringLiteral("WB-0042"), session.carId,
                              session.carName, QDateTime::fromSecsSinceEpoch(SessionFixture::timestamp(session.startHour)),
                              session.energyStart, session.authorizedUsername, session.authorizedDisplayName,
                              session.authorizedTagHash, session.triggerUsername, session.triggerDisplayName,
                              session.triggerSourceName);
    if (!added.wait(writeTimeoutMs))
        return 0;
    return added.constFirst().at(1).toUInt();
}

// Pads text with dots up to length; padded("Van", 6) is "Van...", and longer text stays whole.
QString padded(const QString &text, int length)
{
    return text.leftJustified(length, QLatin1Char('.'));
}

// Inserts count rows through one prepared statement, binding the 17 values by position in column
// order, and stores each row's start in *lastStart as it goes. Returns false at the first prepare
// or exec failure, leaving *lastStart at the last row that succeeded.
bool insertMany(QSqlDatabase &db, int count, int textLength, qint64 *lastStart)
{
    QSqlQuery insert(db);
    if (!insert.prepare(QStringLiteral(
            "INSERT INTO chargingSessions (chargerUuid, chargerName, chargerSerialNumber, carUuid, carName, "
            "startTimestamp, endTimestamp, lastUpdate, sessionEnergy, energyStart, energyEnd, authorizedUsername, "
            "authorizedDisplayName, authorizedTagHash, triggerUsername, triggerDisplayName, triggerSourceName) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")))
        return false;
    for (int k = 0; k < count; ++k) {
        // Even rows belong to car A and odd rows to car B. Each row whose k ends in 9 is a tie: it
        // starts at hour k-1, the same second as the row before it, and lasts 900 s instead of
        // 1800. Row 9 thus starts at timestamp(8) and ends before row 8 does.
        const bool carA = k % 2 == 0;
        const bool tie = k % 10 == 9;
        const qint64 start = SessionFixture::timestamp(tie ? k - 1 : k);
        // Ending first, it comes first in the order of the end-time index.
        const qint64 duration = tie ? 900 : 1800;
        // Every session's energy is 5.5, and row k's meter runs from k*5.5 to k*5.5+5.5, so the
        // readings climb without gaps.
        const QString number = QString::number(k);
        const QVariantList values {
            evChargerId.toString(QUuid::WithoutBraces), padded(QStringLiteral("Charger ") + number, textLength),
            padded(QStringLiteral("WB-") + number, textLength),
            (carA ? SessionFixture::carA : SessionFixture::carB).toString(QUuid::WithoutBraces),
            padded(carA ? QStringLiteral("Family car") : QStringLiteral("Van"), textLength), start, start + duration,
            start + duration, 5.5, k * 5.5, k * 5.5 + 5.5, padded(QStringLiteral("user") + number, textLength),
            padded(QStringLiteral("User ") + number, textLength), padded(QStringLiteral("tag-") + number, textLength),
            padded(QStringLiteral("trigger") + number, textLength), padded(QStringLiteral("Trigger"), textLength),
            padded(QStringLiteral("app"), textLength),
        };
        for (int i = 0; i < values.count(); ++i)
            insert.bindValue(i, values.at(i));
        if (!insert.exec())
            return false;
        *lastStart = start;
    }
    return true;
}

// Finishes a session with its end time and meter reading; false when databaseSessionFinished does
// not arrive within writeTimeoutMs.
bool finishSession(ChargingSessionsDatabase *database, uint sessionId, const FixtureSession &session)
{
    QSignalSpy finished(database, &ChargingSessionsDatabase::databaseSessionFinished);
    database->finishSession(sessionId, session.carId, session.carName,
                            QDateTime::fromSecsSinceEpoch(SessionFixture::timestamp(session.endHour)), session.energyEnd);
    return finished.wait(writeTimeoutMs);
}

}

const ThingId SessionFixture::carA(QStringLiteral("{0b6f5a1e-3d2c-4e8f-9a7b-1c2d3e4f5a6b}"));
const ThingId SessionFixture::carB(QStringLiteral("{7e8d9c0b-1a2f-4b3c-8d4e-5f6a7b8c9d0e}"));
const ThingId SessionFixture::carC(QStringLiteral("{c3b2a190-8f7e-4d6c-b5a4-938271605f4e}"));

// Converts hours after fixtureDay to seconds, truncating toward zero: timestamp(2.25) is
// fixtureDay plus 8100.
qint64 SessionFixture::timestamp(double hours)
{
    return fixtureDay + qint64(hours * 3600);
}

// Sessions 1 to 3 are started and finished in turn, then session 4 is started and left open, so
// its end values go unused. The first failed write stops the rest, so false can leave a partial
// fixture behind.
bool SessionFixture::write(ChargingSessionsDatabase *database)
{
    const QString familyCar = QStringLiteral("Family car");
    const QString alice = QStringLiteral("alice");
    const QString aliceName = QStringLiteral("Alice");
    const QString none;
    const QList<FixtureSession> finished {
        {carA, familyCar, 1, 2, 100.0, 107.5, alice, aliceName, QStringLiteral("tag-a"), none, none, none},
        {carB, QStringLiteral("Van"), 3, 4, 200.0, 211.25, QStringLiteral("bob"), QStringLiteral("Bob"),
         QStringLiteral("tag-b"), none, none, none},
        {carA, familyCar, 5, 6, 107.5, 120.0, alice, aliceName, QStringLiteral("tag-c"), QStringLiteral("carol"),
         QStringLiteral("Carol"), QStringLiteral("app")},
    };
    for (const FixtureSession &session : finished) {
        const uint sessionId = startSession(database, session);
        if (!sessionId || !finishSession(database, sessionId, session))
            return false;
    }
    const FixtureSession open {carA, familyCar, 7, 0, 120.0, 0.0, alice, aliceName, QStringLiteral("tag-a"), none, none, none};
    return startSession(database, open) != 0;
}

qint64 SessionFixture::writeMany(const QString &databasePath, int count, int textLength)
{
    const QString connectionName = QStringLiteral("session fixture import");
    qint64 lastStart = 0;
    {
        // The handle lives in an inner scope so that it is destroyed before removeDatabase, which
        // warns about a connection that is still in use.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName);
        db.setDatabaseName(databasePath);
        bool written = db.open() && db.transaction() && insertMany(db, count, textLength, &lastStart);
        // Commit runs even after a failed insert so that the transaction ends before the
        // connection closes; written then stays false, and lastStart falls back to 0 to signal the
        // failure.
        written = db.commit() && written;
        if (!written) {
            qWarning() << "Could not import sessions into" << databasePath << db.lastError().text();
            lastStart = 0;
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(connectionName);
    return lastStart;
}
