// The store's job queue, what its writes put in the file and what its reads
// select.

#include "chargingsessionsdatabase.h"
#include "fetchdatareply.h"
#include "processreply.h"
#include "scratchfilesystem.h"
#include "session.h"
#include "storetestsupport.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <ctime>

using StoreTestSupport::RawConnection;
using StoreTestSupport::waitForSignals;

namespace {

// Local time of the fixture's first session. Each offset() is counted from it, so the fixture's
// sessions start at 0 s, 7200 s, 14400 s and 21600 s after it.
const QDateTime baseTime(QDate(2024, 3, 1), QTime(0, 0));
// Fixed ids let the read queries filter by them. In the fixture, chargerA has sessions 1 and 2,
// chargerB has 3 and 4, carX has 1, 3 and 4, and carY has 2.
const ThingId chargerA = QUuid(QStringLiteral("{aaaaaaaa-0000-4000-8000-000000000001}"));
const ThingId chargerB = QUuid(QStringLiteral("{bbbbbbbb-0000-4000-8000-000000000002}"));
const ThingId carX = QUuid(QStringLiteral("{cccccccc-0000-4000-8000-000000000003}"));
const ThingId carY = QUuid(QStringLiteral("{dddddddd-0000-4000-8000-000000000004}"));

// Every store in one test opens the same file name in its directory, so a store reopened on that
// path sees what the earlier store wrote.
QString databasePath(const QTemporaryDir &directory)
{
    return directory.filePath(QStringLiteral("sessions.sqlite"));
}

// A negative count means no bound and gives an invalid QDateTime, which the read queries take as
// an open end. For example, offset(3600) is baseTime plus one hour and offset(-1) is invalid.
QDateTime offset(int seconds)
{
    return seconds < 0 ? QDateTime() : baseTime.addSecs(seconds);
}

// Rows written straight into a store's file, in one transaction: many more
// than the store's own writes could put there in a test's time.
struct RawRow
{
    // Seconds since the epoch, bound as plain integers into the timestamp columns. The time zone
    // test compares them with QDateTime::fromSecsSinceEpoch.
    qint64 start = 0;
    qint64 end = 0;
    qint64 lastUpdate = 0;
    // A QVariant rather than a QString, so a row can carry SQL NULL as well as empty or non-empty
    // text.
    QVariant name;
};

// Opens its own connection, writes all rows in one transaction and returns false at the first step
// that fails. Commit is reached only when every row went in.
bool insertRawRows(const QString &path, const QList<RawRow> &rows)
{
    RawConnection raw(path);
    QSqlDatabase db = raw.database();
    if (!db.transaction())
        return false;
    QSqlQuery insert(db);
    // Only the charger name and the three timestamps vary. The charger and car ids are fixed
    // texts, and the placeholders are bound by position.
    if (!insert.prepare(QStringLiteral(
            "INSERT INTO chargingSessions (chargerUuid, chargerName, carUuid, startTimestamp, endTimestamp, "
            "lastUpdate) VALUES ('charger', ?, 'car', ?, ?, ?);")))
        return false;
    for (const RawRow &row : rows) {
        insert.bindValue(0, row.name);
        insert.bindValue(1, row.start);
        insert.bindValue(2, row.end);
        insert.bindValue(3, row.lastUpdate);
        if (!insert.exec())
            return false;
    }
    // Releases the prepared statement so no active statement is left on the connection when it
    // commits.
    insert.finish();
    return db.commit();
}

// The rows, written into a new store's file, read back by that store as a
// report of everything: newest end first.
void readBackRawRows(const QString &path, const QList<RawRow> &rows, QList<Session> *sessions)
{
    // The store is built before the rows are written so that its table exists. The rows then go in
    // through a second connection while the store holds the file open.
    ChargingSessionsDatabase db(path);
    QVERIFY(insertRawRows(path, rows));
    // No ids, not by charger and no bounds selects every finished session. Each raw row has an
    // end, so every row should come back.
    StoreTestSupport::fetchSessions(db.fetchReportSessions({}, false, QDateTime(), QDateTime()), sessions);
    // Compares only when the fetch itself passed, so a failure reports its first cause.
    if (!QTest::currentTestFailed())
        QCOMPARE(sessions->count(), rows.count());
}

// The process's time zone for one test, restored however the test ends.
class TimeZoneOverride
{
public:
    // Records whether TZ was set and to what before replacing it. tzset makes the C library
    // re-read TZ, so local-time conversions follow the new zone.
    explicit TimeZoneOverride(const QByteArray &zone)
        : m_wasSet(qEnvironmentVariableIsSet("TZ")),
          m_previous(qgetenv("TZ"))
    {
        qputenv("TZ", zone);
        tzset();
    }
    ~TimeZoneOverride()
    {
        // Restores the exact previous state: an unset TZ is unset again rather than set to empty
        // text.
        if (m_wasSet)
            qputenv("TZ", m_previous);
        else
            qunsetenv("TZ");
        tzset();
    }
    // Not copyable, because each copy would restore the environment again when destroyed.
    TimeZoneOverride(const TimeZoneOverride &) = delete;
    TimeZoneOverride &operator=(const TimeZoneOverride &) = delete;

private:
    bool m_wasSet;
    QByteArray m_previous;
};

// Turns each session's id into a number so that a result can be compared with the expected id
// lists in readQueries_data.
QList<uint> sessionIds(const QList<Session> &sessions)
{
    QList<uint> ids;
    for (const Session &session : sessions)
        ids << session.sessionId().toUInt();
    return ids;
}

}

// Exercises the store's queued jobs: their order, draining when the store is deleted, failures of
// the disk, the table and the file lock, what writes leave in the file, and what each read
// selects.
class TestSessionStoreJobs : public QObject
{
    Q_OBJECT
public:
    TestSessionStoreJobs() { QCoreApplication::setOrganizationName(QStringLiteral("zenqo-test")); }

private slots:
    void initTestCase();

    void replyFinishesOnce();
    void queueRunsJobsInOrder();
    void destroyingStoreDrainsQueue();
    void deletingStoreFromItsHandlers_data();
    void deletingStoreFromItsHandlers();
    void fullDiskFailsWritesUntilSpaceIsBack();

    void storedNullsAndEmptyTexts();
    void nameFieldsDropSemicolons();
    void finishSessionEnergy_data();
    void finishSessionEnergy();
    void finishSessionWithoutRow();
    void failedStatementsReportErrors();
    void lockedFileDelaysReadsAndWrites();
    void lockedFileAtShutdownIsGivenUp();

    void readQueries_data();
    void readQueries();

    void dateTimesReadAsQtLocalTime_data();
    void dateTimesReadAsQtLocalTime();
    void textColumnsReadRowAfterRow();
    void rowThatCannotBeFetchedFailsTheRead();

private:
    // The fixture file that initTestCase fills once and every readQueries row reads. It lives as
    // long as the test object, so the file outlives each row's store.
    QTemporaryDir m_queryDirectory;
};

// The sessions the read queries select from, ids 1 to 4 on a new file.
void TestSessionStoreJobs::initTestCase()
{
    QVERIFY(m_queryDirectory.isValid());
    // Session ids 1 to 4 follow the order of the starts on the new file. Session 1 runs 0–3600 s
    // (authorized alice, tag sha256:a, trigger alice). Session 2 runs 7200–10800 s (authorized
    // bob, no tag). Session 3 runs 14400–18000 s (authorized carol, tag sha256:b, trigger bob).
    // Session 4 starts at 21600 s and stays open.
    ChargingSessionsDatabase db(databasePath(m_queryDirectory));
    QSignalSpy addedSpy(&db, &ChargingSessionsDatabase::databaseSessionAdded);
    QSignalSpy finishedSpy(&db, &ChargingSessionsDatabase::databaseSessionFinished);

    db.logStartSession(chargerA, "A", "SA", carX, "X", offset(0), 0, "alice", "Alice", "sha256:a", "alice", "Alice", "App");
    db.logStartSession(chargerA, "A", "SA", carY, "Y", offset(7200), 0, "bob", "Bob", QString());
    db.logStartSession(chargerB, "B", "SB", carX, "X", offset(14400), 0, "carol", "Carol", "sha256:b", "bob", "Bob", "Rule");
    db.logStartSession(chargerB, "B", "SB", carX, "X", offset(21600), 0);
    db.finishSession(1, carX, "X", offset(3600), 0);
    db.finishSession(2, carY, "Y", offset(10800), 0);
    db.finishSession(3, carX, "X", offset(18000), 0);
    // Writes are queued. Waiting for the three finishes is enough because the queue runs in order
    // and they were enqueued last.
    waitForSignals(finishedSpy, 3);
    QCOMPARE(addedSpy.count(), 4);
    QCOMPARE(finishedSpy.count(), 3);
}

void TestSessionStoreJobs::replyFinishesOnce()
{
    // Created without a parent. The checks below show that finish does not delete it at once; it
    // goes away only once the wait lets the event loop run.
    auto reply = new ProcessReply();
    QSignalSpy finishedSpy(reply, &ProcessReply::finished);
    QSignalSpy destroyedSpy(reply, &QObject::destroyed);

    reply->finish(ChargingSessionsManager::ChargingSessionsErrorSendEmailFailed);
    // A second finish only warns. It keeps the first error and sends no second finished signal.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Ignoring a second completion"));
    reply->finish();
    QCOMPARE(finishedSpy.count(), 1);
    QVERIFY(reply->isFinished());
    QCOMPARE(reply->error(), ChargingSessionsManager::ChargingSessionsErrorSendEmailFailed);
    QCOMPARE(destroyedSpy.count(), 0);

    waitForSignals(destroyedSpy, 1);
    QCOMPARE(destroyedSpy.count(), 1);
}

void TestSessionStoreJobs::queueRunsJobsInOrder()
{
    QTemporaryDir directory;
    QStringList events;
    ChargingSessionsDatabase db(databasePath(directory));
    QSignalSpy updatedSpy(&db, &ChargingSessionsDatabase::databaseSessionUpdated);
    const QDateTime now = QDateTime::currentDateTime();
    // The handler enqueues one more update while the queue is running. That job lands behind the
    // jobs already queued, which is why "update 99" comes last.
    connect(&db, &ChargingSessionsDatabase::databaseSessionUpdated, this, [&](uint sessionId) {
        events << QStringLiteral("update %1").arg(sessionId);
        if (sessionId == 1)
            db.logSessionEnergy(99, now, 1);
    });

    // Updates of rows that do not exist succeed, which keeps the fixture small.
    db.logSessionEnergy(1, now, 1);
    // The finished handler is connected after fetchOpenSessions has returned, so the reply must
    // not be answered synchronously. The read waits in the same queue as the writes.
    FetchDataReply *reply = db.fetchOpenSessions();
    connect(reply, &FetchDataReply::finished, this, [&] { events << QStringLiteral("fetch"); });
    db.logTotalEnergyConsumed(2, now, 1);
    db.setSessionAuthorization(3, "alice", "Alice", QString());

    // Four updates: 1 and 2 from the energy writes, 3 from setSessionAuthorization, and 99 from
    // the handler. The fetch is answered between update 1 and update 2, which is where it was
    // enqueued.
    waitForSignals(updatedSpy, 4);
    QCOMPARE(events, (QStringList { "update 1", "fetch", "update 2", "update 3", "update 99" }));
}

void TestSessionStoreJobs::destroyingStoreDrainsQueue()
{
    QTemporaryDir directory;
    const QDateTime start = QDateTime::fromSecsSinceEpoch(1700000000);
    const ThingId carId = QUuid::createUuid();
    QStringList events;

    // On the heap so the test chooses the moment of deletion.
    auto db = new ChargingSessionsDatabase(databasePath(directory));
    connect(db, &ChargingSessionsDatabase::databaseSessionAdded, this, [&](const ThingId &, uint sessionId) {
        events << QStringLiteral("added %1").arg(sessionId);
    });
    connect(db, &ChargingSessionsDatabase::databaseSessionUpdated, this, [&](uint sessionId) {
        events << QStringLiteral("updated %1").arg(sessionId);
    });
    connect(db, &ChargingSessionsDatabase::databaseSessionFinished, this, [&](uint sessionId) {
        events << QStringLiteral("finished %1").arg(sessionId);
    });

    db->logStartSession(QUuid::createUuid(), "Charger", "SERIAL", carId, "Car", start, 100.0);
    db->logTotalEnergyConsumed(1, start.addSecs(60), 101.0);
    // finishSession first enqueues a read of the row. When that read runs, it enqueues the write
    // of the end behind the fetch.
    db->finishSession(1, carId, "Car", start.addSecs(120), 102.5);
    FetchDataReply *reply = db->fetchSession(1);
    QSignalSpy destroyedSpy(reply, &QObject::destroyed);
    connect(reply, &FetchDataReply::finished, this, [&] {
        events << QStringLiteral("fetched %1").arg(reply->sessions().count());
    });

    // The end is written by a job that finishSession enqueues while the
    // destructor is already draining.
    delete db;
    QCOMPARE(events, (QStringList { "added 1", "updated 1", "fetched 1", "updated 1", "finished 1" }));
    // The reply is destroyed within the same delete, so no reply outlives its store.
    QCOMPARE(destroyedSpy.count(), 1);

    ChargingSessionsDatabase reopened(databasePath(directory));
    QList<Session> sessions;
    FETCH(reopened.fetchSession(1), sessions);
    QCOMPARE(sessions.count(), 1);
    QCOMPARE(sessions.first().endTimestamp(), start.addSecs(120));
    // 102.5 at the end minus 100.0 at the start gives the 2.5 stored as session energy.
    QCOMPARE(sessions.first().sessionEnergy(), 2.5);
}

void TestSessionStoreJobs::deletingStoreFromItsHandlers_data()
{
    // Each row names the event whose handler deletes the store, and the events expected up to and
    // after that point.
    QTest::addColumn<QString>("deletingHandler");
    QTest::addColumn<QStringList>("expectedEvents");

    // The jobs: start 1, the read of finishSession(1), fetchSession(1), start
    // 2, then the end of 1 that the read enqueued. Those behind the deleting
    // handler still run, while the destructor drains the queue.
    QTest::newRow("databaseSessionAdded") << "added 1"
            << QStringList { "added 1", "deleting", "fetched 1", "added 2", "updated 1", "finished 1" };
    QTest::newRow("FetchDataReply::finished") << "fetched 1"
            << QStringList { "added 1", "fetched 1", "deleting", "added 2", "updated 1", "finished 1" };
    // Between the two signals of one completion: the second is not sent by a
    // store that is gone.
    QTest::newRow("databaseSessionUpdated") << "updated 1"
            << QStringList { "added 1", "fetched 1", "added 2", "updated 1", "deleting" };
    QTest::newRow("databaseSessionFinished") << "finished 1"
            << QStringList { "added 1", "fetched 1", "added 2", "updated 1", "finished 1", "deleting" };
}

// Each completion runs once and the store goes exactly once, wherever its
// owner lets go of it (the sanitizer build sees a second free).
void TestSessionStoreJobs::deletingStoreFromItsHandlers()
{
    QFETCH(QString, deletingHandler);
    QFETCH(QStringList, expectedEvents);

    QTemporaryDir directory;
    const QDateTime start = QDateTime::fromSecsSinceEpoch(1700000000);
    auto db = new ChargingSessionsDatabase(databasePath(directory));
    // Turns null once the store is destroyed. This lets the wait below see the deletion, and it
    // keeps record from deleting a store that is already gone.
    const QPointer<ChargingSessionsDatabase> alive(db);
    QStringList events;
    const auto record = [&](const QString &event) {
        events << event;
        // Deletes only on the named event and only while the store exists, so each store is
        // deleted exactly once.
        if (event == deletingHandler && alive) {
            events << QStringLiteral("deleting");
            delete db;
        }
    };
    connect(db, &ChargingSessionsDatabase::databaseSessionAdded, this, [&](const ThingId &, uint sessionId) {
        record(QStringLiteral("added %1").arg(sessionId));
    });
    connect(db, &ChargingSessionsDatabase::databaseSessionUpdated, this, [&](uint sessionId) {
        record(QStringLiteral("updated %1").arg(sessionId));
    });
    connect(db, &ChargingSessionsDatabase::databaseSessionFinished, this, [&](uint sessionId) {
        record(QStringLiteral("finished %1").arg(sessionId));
    });

    // Enqueued in this order: start 1, the row read of finishSession(1), fetchSession(1), start 2.
    // The end of session 1 is enqueued later by that read.
    db->logStartSession(chargerA, "Charger", "SERIAL", carX, "Car", start, 100.0);
    db->finishSession(1, carX, "Car", start.addSecs(120), 102.5);
    FetchDataReply *reply = db->fetchSession(1);
    connect(reply, &FetchDataReply::finished, this, [&, reply] {
        record(QStringLiteral("fetched %1").arg(reply->sessions().count()));
    });
    db->logStartSession(chargerA, "Charger", "SERIAL", carY, "Car", start.addSecs(600), 102.5);

    // The deletion happens inside a handler run from the event loop, so the loop is spun until the
    // store is gone.
    QTRY_VERIFY_WITH_TIMEOUT(alive.isNull(), StoreTestSupport::signalTimeout);
    QCOMPARE(events, expectedEvents);
    // Handles events still posted at this point before the file is reopened.
    QCoreApplication::processEvents();

    ChargingSessionsDatabase reopened(databasePath(directory));
    QList<Session> sessions;
    FETCH(reopened.fetchReportSessions({}, false, QDateTime(), QDateTime()), sessions);
    // Whichever handler deleted the store, the rest of the queue was written. Session 1 is
    // finished with 102.5 − 100.0 = 2.5, and session 2 is the one open session.
    QCOMPARE(sessions.count(), 1);
    QCOMPARE(sessions.first().sessionEnergy(), 2.5);
    FETCH(reopened.fetchOpenSessions(), sessions);
    QCOMPARE(sessions.count(), 1);
}

// A full disk costs the writes made while it is full, and nothing else: the
// rows before stay as they were and the queue goes on once there is room.
void TestSessionStoreJobs::fullDiskFailsWritesUntilSpaceIsBack()
{
    QTemporaryDir directory;
    // Mounts a small tmpfs of 256 KiB to fill up. The test is skipped where no such file system
    // can be mounted.
    ScratchFileSystem disk;
    if (!disk.mountTmpfs(directory.filePath(QStringLiteral("disk")), 256 * 1024))
        QSKIP(qPrintable(disk.errorString()));
    const QString path = disk.directory() + QStringLiteral("/sessions.sqlite");
    ChargingSessionsDatabase db(path);
    QSignalSpy addedSpy(&db, &ChargingSessionsDatabase::databaseSessionAdded);
    QSignalSpy updatedSpy(&db, &ChargingSessionsDatabase::databaseSessionUpdated);
    QSignalSpy finishedSpy(&db, &ChargingSessionsDatabase::databaseSessionFinished);

    db.logStartSession(chargerA, "Charger", "SERIAL", carX, "Car", baseTime, 100.0);
    db.logTotalEnergyConsumed(1, baseTime.addSecs(60), 101.0);
    waitForSignals(updatedSpy, 1);
    QCOMPARE(updatedSpy.count(), 1);
    // Takes the remaining space, so every later write that needs room fails while reads still
    // work.
    QVERIFY(disk.fill());

    // One warning for each failed write, in queue order: the energy update, then the end of
    // session 1, then the start for car Y.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Error update session energy\\. Driver error:.*full"));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Error log session end\\. Driver error:.*full"));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Error log session start\\. Driver error:.*full"));
    db.logTotalEnergyConsumed(1, baseTime.addSecs(120), 102.0);
    // The read of the row succeeds, because it needs no room. The end write that it then enqueues
    // fails.
    db.finishSession(1, carX, "Car", baseTime.addSecs(180), 103.0);
    db.logStartSession(chargerA, "Charger", "SERIAL", carY, "Car", baseTime.addSecs(600), 103.0);
    // Reads need no room and are answered meanwhile. The second runs after
    // the end that the first read of finishSession enqueued.
    QList<Session> sessions;
    FETCH(db.fetchOpenSessions(), sessions);
    FETCH(db.fetchOpenSessions(), sessions);
    QCOMPARE(sessions.count(), 1);
    // Session 1 is still open, and its end energy is the 101.0 written before the disk filled. The
    // failed 102.0 left no trace.
    QCOMPARE(sessions.first().energyEnd(), 101.0);
    // 2 is the start and the one update from before the disk filled. Failed writes send no
    // signals.
    QCOMPARE(addedSpy.count() + updatedSpy.count() + finishedSpy.count(), 2);

    QVERIFY(disk.release());
    // The same finish is enqueued again once there is room. It uses 104.0, so the session energy
    // becomes 104.0 − 100.0 = 4.0.
    db.finishSession(1, carX, "Car", baseTime.addSecs(240), 104.0);
    db.logStartSession(chargerA, "Charger", "SERIAL", carY, "Car", baseTime.addSecs(600), 104.0);
    waitForSignals(finishedSpy, 1);
    QCOMPARE(finishedSpy.count(), 1);
    QCOMPARE(addedSpy.count(), 2);
    // AUTOINCREMENT: the failed insert used no id.
    QCOMPARE(addedSpy.last().at(1).toUInt(), 2u);

    FETCH(db.fetchSession(1), sessions);
    QCOMPARE(sessions.count(), 1);
    QCOMPARE(sessions.first().endTimestamp(), baseTime.addSecs(240));
    QCOMPARE(sessions.first().sessionEnergy(), 4.0);
    RawConnection raw(path);
    // The file survived the failed writes intact and holds exactly sessions 1 and 2.
    QCOMPARE(raw.column(QStringLiteral("PRAGMA integrity_check;")), QVariantList { "ok" });
    QCOMPARE(raw.column(QStringLiteral("SELECT count(*) FROM chargingSessions;")), QVariantList { 2 });
}

void TestSessionStoreJobs::storedNullsAndEmptyTexts()
{
    QTemporaryDir directory;
    const ThingId chargerId = QUuid::createUuid();
    const QDateTime now = QDateTime::currentDateTime();
    ChargingSessionsDatabase db(databasePath(directory));
    QSignalSpy updatedSpy(&db, &ChargingSessionsDatabase::databaseSessionUpdated);
    QSignalSpy finishedSpy(&db, &ChargingSessionsDatabase::databaseSessionFinished);

    // 1: no car, a tag without a user, only a trigger source; finished without a car.
    db.logStartSession(chargerId, "Charger", "SERIAL", ThingId(), QString(), now, 0,
                       QString(), "Alice", "sha256:tag", QString(), QString(), "RFID");
    // Finishing without a car leaves the car columns as the start wrote them. Here that is empty
    // text, as the first expected row shows.
    db.finishSession(1, ThingId(), QString(), now.addSecs(60), 0);
    // 2: a user without display name and tag.
    db.logStartSession(chargerId, "Charger", "SERIAL", carX, "Car", now, 0, "bob", QString(), QString());
    // All parts empty: the store neither writes nor signals anything.
    db.setSessionActionAttribution(2, QString(), QString(), QString());
    // 3: authorization cleared by an update without a user; finished without
    // a car, which keeps the car recorded at the start.
    db.logStartSession(chargerId, "Charger", "SERIAL", carY, "Car", now, 0, "carol", "Carol", "sha256:c");
    // A null user clears the whole authorization, even though a display name and a tag hash are
    // given.
    db.setSessionAuthorization(3, QString(), "Carol", "sha256:d");
    db.finishSession(3, ThingId(), QString(), now.addSecs(60), 0);

    waitForSignals(finishedSpy, 2);
    QCOMPARE(finishedSpy.count(), 2);
    // The empty attribution wrote nothing and announced nothing.
    QCOMPARE(updatedSpy.count(), 3);

    RawConnection raw(databasePath(directory));
    // quote() prints NULL bare and text inside single quotes, so one string per row tells empty
    // text from NULL.
    const QString columns = QStringLiteral(
        "quote(carUuid) || ' ' || quote(carName) || ' ' || quote(authorizedUsername) || ' ' || "
        "quote(authorizedDisplayName) || ' ' || quote(authorizedTagHash) || ' ' || quote(triggerUsername) || ' ' || "
        "quote(triggerDisplayName) || ' ' || quote(triggerSourceName)");
    const QVariantList rows = raw.column(QStringLiteral("SELECT %1 FROM chargingSessions ORDER BY id;").arg(columns));
    const QString carXText = carX.toString(QUuid::WithoutBraces);
    const QString carYText = carY.toString(QUuid::WithoutBraces);
    // Without a user, the display name and tag hash are stored as NULL. Row 1's trigger source is
    // kept, although its trigger user and name are NULL.
    QCOMPARE(rows, (QVariantList {
        "'' '' NULL NULL NULL NULL NULL 'RFID'",
        "'" + carXText + "' 'Car' 'bob' NULL NULL NULL NULL NULL",
        "'" + carYText + "' 'Car' NULL NULL NULL NULL NULL NULL"
    }));
}

void TestSessionStoreJobs::nameFieldsDropSemicolons()
{
    QTemporaryDir directory;
    const ThingId chargerId = QUuid::createUuid();
    const ThingId carId = QUuid::createUuid();
    ChargingSessionsDatabase db(databasePath(directory));
    QSignalSpy addedSpy(&db, &ChargingSessionsDatabase::databaseSessionAdded);

    // Semicolons are placed at the start, middle and end of the texts to show that each one is
    // removed wherever it stands.
    db.logStartSession(chargerId, "Char;ger", "SER;IAL;", carId, ";Car", baseTime, 5.5,
                       "al;ice", "Al;ice", "sha256;tag", "b;ob", "B;ob", "RF;ID");
    waitForSignals(addedSpy, 1);

    // Read back while still open: the end reads as the epoch itself.
    QList<Session> sessions;
    FETCH(db.fetchOpenSessions(), sessions);
    QCOMPARE(sessions.count(), 1);
    const Session session = sessions.first();
    // Ids read back as text without braces.
    QCOMPARE(session.chargerUuid(), chargerId.toString(QUuid::WithoutBraces));
    QCOMPARE(session.carUuid(), carId.toString(QUuid::WithoutBraces));
    QCOMPARE(session.chargerName(), QStringLiteral("Charger"));
    QCOMPARE(session.chargerSerialNumber(), QStringLiteral("SERIAL"));
    QCOMPARE(session.carName(), QStringLiteral("Car"));
    QCOMPARE(session.authorizedUsername(), QStringLiteral("alice"));
    QCOMPARE(session.authorizedDisplayName(), QStringLiteral("Alice"));
    // The tag hash loses its semicolon too, like the name fields.
    QCOMPARE(session.authorizedTagHash(), QStringLiteral("sha256tag"));
    QCOMPARE(session.triggerUsername(), QStringLiteral("bob"));
    QCOMPARE(session.triggerDisplayName(), QStringLiteral("Bob"));
    QCOMPARE(session.triggerSourceName(), QStringLiteral("RFID"));
    QCOMPARE(session.startTimestamp(), baseTime);
    // No update has happened, so the last update equals the start.
    QCOMPARE(session.lastUpdate(), baseTime);
    // An open session's end is a valid date-time at second 0 of the epoch, not an invalid
    // QDateTime.
    QCOMPARE(session.endTimestamp(), QDateTime::fromSecsSinceEpoch(0));
    QVERIFY(session.endTimestamp().isValid());
    QCOMPARE(session.energyStart(), 5.5);
    QCOMPARE(session.energyEnd(), 0.0);
    QCOMPARE(session.sessionEnergy(), 0.0);
}

void TestSessionStoreJobs::finishSessionEnergy_data()
{
    QTest::addColumn<double>("energyStart");
    QTest::addColumn<double>("energyEnd");
    QTest::addColumn<double>("reportedSessionEnergy");
    QTest::addColumn<double>("expectedSessionEnergy");

    // A difference of 0.0009 between start and end readings counts as no energy.
    QTest::newRow("delta of 0.0009 is jitter") << 100.0 << 100.0009 << 0.0 << 0.0;
    // The difference 0.00215 is stored as 0.0022.
    QTest::newRow("delta rounds half away from zero") << 100.0 << 100.00215 << 0.0 << 0.0022;
    // With a start reading of 0, the difference is not used and the 3.0 reported before finishing
    // is kept.
    QTest::newRow("no start reading keeps reported energy") << 0.0 << 50.0 << 3.0 << 3.0;
    // A difference of 299999 is not used, and the reported 2.5 stays.
    QTest::newRow("delta beyond 32-bit range keeps reported energy") << 1.0 << 300000.0 << 2.5 << 2.5;
}

void TestSessionStoreJobs::finishSessionEnergy()
{
    QFETCH(double, energyStart);
    QFETCH(double, energyEnd);
    QFETCH(double, reportedSessionEnergy);
    QFETCH(double, expectedSessionEnergy);

    QTemporaryDir directory;
    ChargingSessionsDatabase db(databasePath(directory));
    QSignalSpy finishedSpy(&db, &ChargingSessionsDatabase::databaseSessionFinished);
    db.logStartSession(QUuid::createUuid(), "Charger", "SERIAL", carX, "Car", baseTime, energyStart);
    // Stores the reported session energy before the finish, so each row shows whether the finish
    // replaced it or kept it.
    db.logSessionEnergy(1, baseTime.addSecs(30), reportedSessionEnergy);
    db.finishSession(1, carX, "Car", baseTime.addSecs(60), energyEnd);
    waitForSignals(finishedSpy, 1);
    QCOMPARE(finishedSpy.count(), 1);

    QList<Session> sessions;
    FETCH(db.fetchSession(1), sessions);
    QCOMPARE(sessions.count(), 1);
    QCOMPARE(sessions.first().sessionEnergy(), expectedSessionEnergy);
    // The end reading is stored as given, whichever session energy was chosen.
    QCOMPARE(sessions.first().energyEnd(), energyEnd);
}

void TestSessionStoreJobs::finishSessionWithoutRow()
{
    QTemporaryDir directory;
    ChargingSessionsDatabase db(databasePath(directory));
    QSignalSpy updatedSpy(&db, &ChargingSessionsDatabase::databaseSessionUpdated);
    QSignalSpy finishedSpy(&db, &ChargingSessionsDatabase::databaseSessionFinished);

    QTest::ignoreMessage(QtWarningMsg, "Found no matching session with session ID 42");
    // The row read finds nothing. The store only warns: it writes no row and sends no signal.
    db.finishSession(42, carX, "Car", baseTime, 10);
    QList<Session> sessions;
    FETCH(db.fetchReportSessions({}, false, QDateTime(), QDateTime()), sessions);
    QVERIFY(sessions.isEmpty());
    QCOMPARE(updatedSpy.count() + finishedSpy.count(), 0);
}

void TestSessionStoreJobs::failedStatementsReportErrors()
{
    QTemporaryDir directory;
    ChargingSessionsDatabase db(databasePath(directory));
    QSignalSpy addedSpy(&db, &ChargingSessionsDatabase::databaseSessionAdded);
    QSignalSpy updatedSpy(&db, &ChargingSessionsDatabase::databaseSessionUpdated);
    QSignalSpy finishedSpy(&db, &ChargingSessionsDatabase::databaseSessionFinished);
    {
        // The store already created the table, and this drops it behind the store's back. The
        // scope closes the raw connection before the store's statements run.
        RawConnection raw(databasePath(directory));
        QVERIFY(raw.exec(QStringLiteral("DROP TABLE chargingSessions;")));
    }

    // In queue order: the start insert, the energy update, and then the row read of finishSession.
    // That read logs the report message followed by the line about session 1.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Error log session start. Driver error:.*no such table"));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Error update session energy. Driver error:.*no such table"));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Could read report from database. .*no such table"));
    QTest::ignoreMessage(QtWarningMsg, "Unable to fetch row for session ID 1");
    db.logStartSession(QUuid::createUuid(), "Charger", "SERIAL", carX, "Car", baseTime, 0);
    db.logSessionEnergy(1, baseTime, 1);
    db.finishSession(1, carX, "Car", baseTime, 1);

    // One warning per read below, in the order they run. fetchSession and fetchCarSessions share
    // the report message.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Could read report from database. .*no such table"));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Could not read open sessions from database. .*no such table"));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Could not read report sessions from database. .*no such table"));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Could read report from database. .*no such table"));
    // One at a time: a reply handed out earlier may be gone by the time a
    // later one is waited for.
    const QList<std::function<FetchDataReply *()>> reads {
        [&] { return db.fetchSession(1); },
        [&] { return db.fetchOpenSessions(); },
        [&] { return db.fetchReportSessions({ carX }, false, baseTime, QDateTime()); },
        [&] { return db.fetchCarSessions(carX); }
    };
    for (const auto &read : reads) {
        QList<Session> sessions;
        // Each reply must finish with the internal error and no sessions.
        StoreTestSupport::fetchSessions(read(), &sessions, ChargingSessionsManager::ChargingSessionsErrorInternalError);
        QVERIFY(sessions.isEmpty());
    }
    QCOMPARE(addedSpy.count() + updatedSpy.count() + finishedSpy.count(), 0);
}

// Another process writing (an exclusive lock) for longer than SQLite's busy
// timeout of 5 s: reads and writes wait in their order and go through
// afterwards, with one warning and one line when they do.
void TestSessionStoreJobs::lockedFileDelaysReadsAndWrites()
{
    QTemporaryDir directory;
    ChargingSessionsDatabase db(databasePath(directory));
    QSignalSpy addedSpy(&db, &ChargingSessionsDatabase::databaseSessionAdded);
    QSignalSpy updatedSpy(&db, &ChargingSessionsDatabase::databaseSessionUpdated);
    // A separate connection named "writer" takes an exclusive lock, standing in for another
    // process.
    RawConnection raw(databasePath(directory), QStringLiteral("writer"));
    QVERIFY(raw.exec(QStringLiteral("BEGIN EXCLUSIVE;")));

    // Only one warning is logged. It names the waiting statement, which is the read of open
    // sessions, and the 2 statements behind it: the start and the energy update.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(
        "^The sessions file is locked by another process: \"SELECT \\* FROM chargingSessions WHERE endTimestamp IS NULL;\" "
        "waits since \"[0-9T:-]+\" with 2 statements behind it\\. \"database is locked\"$")));
    FetchDataReply *reply = db.fetchOpenSessions();
    db.logStartSession(QUuid::createUuid(), "Charger", "SERIAL", carX, "Car", baseTime, 10);
    db.logSessionEnergy(1, baseTime.addSecs(60), 2.5);
    // The lock is released after 6 s, longer than the 5 s busy timeout, so the read has to retry
    // after its first failure.
    QTimer::singleShot(6000, this, [&raw] { QVERIFY(raw.exec(QStringLiteral("COMMIT;"))); });

    // Longer than the support's waits for one reply.
    QStringList events;
    connect(reply, &FetchDataReply::finished, this, [&] {
        events << QStringLiteral("read %1 rows, error %2").arg(reply->sessions().count()).arg(reply->error());
    });
    connect(&db, &ChargingSessionsDatabase::databaseSessionAdded, this, [&] { events << QStringLiteral("added"); });
    // Waits for the last queued job, the energy update, with room for the lock and the retries.
    QTRY_COMPARE_WITH_TIMEOUT(updatedSpy.count(), 1, 30000);
    // The read ran first and so saw no rows, yet finished without error. The start came after it,
    // keeping queue order.
    QCOMPARE(events, (QStringList{"read 0 rows, error 0", "added"}));
    QCOMPARE(addedSpy.count(), 1);
    QList<Session> sessions;
    FETCH(db.fetchOpenSessions(), sessions);
    QCOMPARE(sessions.count(), 1);
    QCOMPARE(sessions.at(0).sessionEnergy(), 2.5);
}

// A store going away while another process keeps the file locked gives up
// on what still waits rather than hang the shutdown: a read among it fails
// instead of never answering, and no write is reported as done.
void TestSessionStoreJobs::lockedFileAtShutdownIsGivenUp()
{
    QTemporaryDir directory;
    auto db = new ChargingSessionsDatabase(databasePath(directory));
    // A wait of 0 means the destructor gives up on a locked file at once instead of waiting.
    db->setShutdownLockedWait(0);
    QSignalSpy addedSpy(db, &ChargingSessionsDatabase::databaseSessionAdded);
    RawConnection raw(databasePath(directory), QStringLiteral("writer"));
    QVERIFY(raw.exec(QStringLiteral("BEGIN EXCLUSIVE;")));

    FetchDataReply *reply = db->fetchOpenSessions();
    QList<int> errors;
    connect(reply, &FetchDataReply::finished, this, [&] { errors << reply->error(); });
    db->logStartSession(QUuid::createUuid(), "Charger", "SERIAL", carX, "Car", baseTime, 10);
    // The read waits with the start behind it: one statement.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(
        "^The sessions file is locked by another process: .* with 1 statements behind it\\.")));
    // At shutdown, both the read and the start are given up.
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral(
        "^The sessions file is still locked by another process; giving up on 2 statements at shutdown")));
    delete db;

    // The abandoned read still answers, exactly once, with the internal error.
    QCOMPARE(errors, QList<int>{ChargingSessionsManager::ChargingSessionsErrorInternalError});
    QCOMPARE(addedSpy.count(), 0);
    // Once the lock is gone, a new store finds no session, so the given-up start was never
    // written.
    QVERIFY(raw.exec(QStringLiteral("COMMIT;")));
    ChargingSessionsDatabase reopened(databasePath(directory));
    QList<Session> sessions;
    FETCH(reopened.fetchOpenSessions(), sessions);
    QVERIFY(sessions.isEmpty());
}

void TestSessionStoreJobs::readQueries_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<QList<QUuid>>("thingIds");
    QTest::addColumn<bool>("byCharger");
    QTest::addColumn<int>("startOffset");
    QTest::addColumn<int>("endOffset");
    QTest::addColumn<QStringList>("filters");
    QTest::addColumn<QList<uint>>("expectedIds");

    const auto report = [](const char *name, const QList<QUuid> &ids, bool byCharger, int start, int end,
                           const QList<uint> &expected) {
        // Report rows have no text filters.
        QTest::newRow(name) << "report" << ids << byCharger << start << end << QStringList() << expected;
    };
    const auto car = [](const char *name, const QUuid &carId, int start, int end, const QStringList &filters,
                        const QList<uint> &expected) {
        // A car query takes exactly one id; QUuid() stands for any car.
        QTest::newRow(name) << "car" << QList<QUuid> { carId } << false << start << end << filters << expected;
    };
    // Three null filters: the authorized user, the trigger user and the tag hash, in the order
    // fetchCarSessions takes them.
    const QStringList noFilters { QString(), QString(), QString() };

    // Reports select finished sessions by end time, start inclusive and end
    // exclusive, newest end first.
    report("report: everything", {}, false, -1, -1, { 3, 2, 1 });
    // Sessions 1 and 2 were on chargerA. Session 4 is still open and never appears in a report.
    report("report: by charger", { chargerA }, true, -1, -1, { 2, 1 });
    report("report: by car", { carX }, false, -1, -1, { 3, 1 });
    report("report: two cars", { carX, carY }, false, -1, -1, { 3, 2, 1 });
    // Not by charger, so chargerA is looked up as a car and matches nothing.
    report("report: charger id is no car id", { chargerA }, false, -1, -1, {});
    // The ends are 3600, 10800 and 18000. The start bound is inclusive and keeps 1 (end 3600); the
    // end bound is exclusive and drops 3 (end 18000).
    report("report: range bounds", {}, false, 3600, 18000, { 2, 1 });
    report("report: start only", {}, false, 10800, -1, { 3, 2 });
    // Exclusive at 10800, so session 2, which ends exactly there, is left out.
    report("report: end only", {}, false, -1, 10800, { 1 });
    report("report: unknown car", { QUuid::createUuid() }, false, -1, -1, {});

    // Car queries select finished sessions overlapping the range, both ends
    // inclusive, newest start first.
    car("car: all of one car", carX, -1, -1, noFilters, { 3, 1 });
    car("car: any car", QUuid(), -1, -1, noFilters, { 3, 2, 1 });
    // 1800–16200 overlaps session 1 (0–3600) and session 3 (14400–18000).
    car("car: overlap", carX, 1800, 16200, noFilters, { 3, 1 });
    // The range only touches session 1's end and session 3's start, and both still count.
    car("car: touching bounds", carX, 3600, 14400, noFilters, { 3, 1 });
    // Moving each bound one second inward leaves the range between the two carX sessions.
    car("car: gap between sessions", carX, 3601, 14399, noFilters, {});
    // Session 2 starts at exactly 7200, so it is included.
    car("car: end only", QUuid(), -1, 7200, noFilters, { 2, 1 });
    // Session 2 ends at 10800, after 9000, so it overlaps. Newest start first gives 3, 2.
    car("car: start only", QUuid(), 9000, -1, noFilters, { 3, 2 });
    car("car: authorized user", QUuid(), -1, -1, { "alice", QString(), QString() }, { 1 });
    car("car: trigger user", QUuid(), -1, -1, { QString(), "bob", QString() }, { 3 });
    car("car: tag hash", QUuid(), -1, -1, { QString(), QString(), "sha256:b" }, { 3 });
    // alice authorized only session 1 and bob triggered only session 3, so no session matches both
    // filters.
    car("car: filters combine", carX, -1, -1, { "alice", "bob", QString() }, {});

    // The session query takes its id from the start-offset column.
    QTest::newRow("session: unknown id") << "session" << QList<QUuid>() << false << 42 << -1 << QStringList() << QList<uint>();
    QTest::newRow("open sessions") << "open" << QList<QUuid>() << false << -1 << -1 << QStringList() << QList<uint> { 4 };
}

void TestSessionStoreJobs::readQueries()
{
    QFETCH(QString, query);
    QFETCH(QList<QUuid>, thingIds);
    QFETCH(bool, byCharger);
    QFETCH(int, startOffset);
    QFETCH(int, endOffset);
    QFETCH(QStringList, filters);
    QFETCH(QList<uint>, expectedIds);

    // Each row opens a new store on the shared fixture. The rows only read, so the file stays as
    // initTestCase left it.
    ChargingSessionsDatabase db(databasePath(m_queryDirectory));
    FetchDataReply *reply = nullptr;
    if (query == QLatin1String("report"))
        reply = db.fetchReportSessions(thingIds, byCharger, offset(startOffset), offset(endOffset));
    else if (query == QLatin1String("car"))
        reply = db.fetchCarSessions(thingIds.first(), offset(startOffset), offset(endOffset), filters.at(0),
                                    filters.at(1), filters.at(2));
    else if (query == QLatin1String("session"))
        reply = db.fetchSession(uint(startOffset));
    else
        reply = db.fetchOpenSessions();

    QList<Session> sessions;
    FETCH(reply, sessions);
    QCOMPARE(sessionIds(sessions), expectedIds);
}

void TestSessionStoreJobs::dateTimesReadAsQtLocalTime_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<qint64>("from");
    QTest::addColumn<qint64>("to");
    QTest::addColumn<qint64>("step");

    // Turns a UTC text into seconds since the epoch for the range bounds.
    const auto utc = [](const char *text) {
        return QDateTime::fromString(QLatin1String(text), Qt::ISODate).toSecsSinceEpoch();
    };
    // Every second around an offset change; the end and last update of each
    // session lie a quarter and half an hour after its start.
    QTest::newRow("summer time begins") << QByteArray("Europe/Berlin") << utc("2024-03-31T00:00:00Z")
                                        << utc("2024-03-31T01:30:00Z") << qint64(1);
    QTest::newRow("summer time ends") << QByteArray("Europe/Berlin") << utc("2024-10-27T00:00:00Z")
                                      << utc("2024-10-27T01:30:00Z") << qint64(1);
    QTest::newRow("half-hour zone") << QByteArray("America/St_Johns") << utc("2024-11-03T03:00:00Z")
                                    << utc("2024-11-03T04:30:00Z") << qint64(1);
    QTest::newRow("half-hour summer time") << QByteArray("Australia/Lord_Howe") << utc("2024-04-06T14:00:00Z")
                                           << utc("2024-04-06T15:30:00Z") << qint64(1);
    // Monrovia left its offset of -0:44:30 at 00:44:30 UTC, within a quarter hour.
    QTest::newRow("change off the quarter hour") << QByteArray("Africa/Monrovia") << utc("1972-01-07T00:00:00Z")
                                                 << utc("1972-01-07T01:30:00Z") << qint64(1);
    // Open sessions end at the epoch itself.
    QTest::newRow("epoch") << QByteArray("Europe/Dublin") << qint64(0) << qint64(3600) << qint64(7);
    QTest::newRow("before the epoch") << QByteArray("Europe/Berlin") << utc("1945-05-24T00:00:00Z")
                                      << utc("1945-05-24T03:00:00Z") << qint64(3);
    QTest::newRow("far future") << QByteArray("Europe/Berlin") << utc("2100-03-28T00:00:00Z")
                                << utc("2100-03-28T01:30:00Z") << qint64(3);
    QTest::newRow("UTC") << QByteArray("UTC") << utc("2024-03-31T00:00:00Z") << utc("2024-03-31T01:00:00Z")
                         << qint64(5);
}

// Qt's own local date-time of each value is the reference: the same instant
// and the same local date, time and offset, whatever the store builds them
// from.
void TestSessionStoreJobs::dateTimesReadAsQtLocalTime()
{
    QFETCH(QByteArray, zone);
    QFETCH(qint64, from);
    QFETCH(qint64, to);
    QFETCH(qint64, step);

    // Set before the store and Qt compute any local time, and restored when the row ends.
    const TimeZoneOverride timeZone(zone);
    QTemporaryDir directory;
    QList<RawRow> rows;
    // Each row ends half an hour after its start and was last updated a quarter hour after it.
    for (qint64 start = from; start < to; start += step)
        rows << RawRow { start, start + 1800, start + 900, QStringLiteral("Charger") };
    QList<Session> sessions;
    readBackRawRows(databasePath(directory), rows, &sessions);
    if (QTest::currentTestFailed())
        return;
    for (int i = 0; i < sessions.count(); ++i) {
        const Session &session = sessions.at(i);
        // The report is newest end first, and ends rise with starts, so session i matches the row
        // counted from the back.
        const RawRow &row = rows.at(rows.count() - 1 - i);
        const QList<QPair<QDateTime, qint64>> values {
            { session.startTimestamp(), row.start },
            { session.endTimestamp(), row.end },
            { session.lastUpdate(), row.lastUpdate }
        };
        for (const auto &value : values) {
            // Qt's conversion of the same seconds into local time is the reference.
            const QDateTime expected = QDateTime::fromSecsSinceEpoch(value.second);
            QCOMPARE(value.first, expected);
            QCOMPARE(value.first.toSecsSinceEpoch(), value.second);
            QCOMPARE(value.first.date(), expected.date());
            QCOMPARE(value.first.time(), expected.time());
            // Checks the offset as well, because around a change two local times can share a date
            // and time but differ in offset.
            QCOMPARE(value.first.offsetFromUtc(), expected.offsetFromUtc());
        }
    }
}

// Each row's text is its own, however the rows before it read: NULL stays a
// null string, stored empty text an empty one, semicolons go from names.
void TestSessionStoreJobs::textColumnsReadRowAfterRow()
{
    QTemporaryDir directory;
    // A QVariant that has the QString type but no value binds as SQL NULL.
    const QVariant null(QMetaType::fromType<QString>());
    // Repeats, NULL next to text, and empty text after NULL catch any value that carries over from
    // the row read before.
    const QVariantList stored { "Wallbox Süd", "Wallbox Süd", "Wallbox;Süd", "Wallbox;Süd", null, "", "", null,
                                "Wallbox Süd", "x", "" };
    const QStringList expected { "Wallbox Süd", "Wallbox Süd", "WallboxSüd", "WallboxSüd", QString(), "", "",
                                 QString(), "Wallbox Süd", "x", "" };
    QList<RawRow> rows;
    for (int i = 0; i < stored.count(); ++i)
        rows << RawRow { 1000 + i, 2000 - i, 2000 - i, stored.at(i) };
    QList<Session> sessions;
    readBackRawRows(databasePath(directory), rows, &sessions);
    if (QTest::currentTestFailed())
        return;
    for (int i = 0; i < sessions.count(); ++i) {
        const QString name = sessions.at(i).chargerName();
        QCOMPARE(name, expected.at(i));
        QCOMPARE(name.isNull(), expected.at(i).isNull());
        QCOMPARE(sessions.at(i).chargerUuid(), QStringLiteral("charger"));
        // The raw insert never sets the trigger source, so it reads back as a null string.
        QVERIFY(sessions.at(i).triggerSourceName().isNull());
    }
}

// A read that breaks off after its first rows hands back none of them: a
// report or a restart must not take a part for the whole.
void TestSessionStoreJobs::rowThatCannotBeFetchedFailsTheRead()
{
    QTemporaryDir directory;
    const QString path = databasePath(directory);
    const QByteArray marker = QByteArrayLiteral("first-row-marker");
    QList<RawRow> rows;
    // 400 rows so the table spans several pages. Only the first row carries the marker that
    // locates its page.
    for (int i = 0; i < 400; ++i)
        rows << RawRow { 1000 + i, 2000 + i, 2000 + i, i == 0 ? QString::fromLatin1(marker) : QStringLiteral("Charger") };
    {
        // A store creates the file and its table, and is closed again before the page size is
        // read.
        ChargingSessionsDatabase db(path);
        QVERIFY(insertRawRows(path, rows));
    }
    qint64 pageSize = 0;
    {
        RawConnection raw(path);
        pageSize = raw.column(QStringLiteral("PRAGMA page_size;")).value(0).toLongLong();
    }
    QVERIFY(pageSize > 0);

    // The file breaks while the store has it open (a damaged file is moved
    // aside at open). The read runs newest end first, so the page of the
    // first row is among the last it reaches; its type byte becomes one no
    // page has. A new change counter in the header makes SQLite drop the
    // pages it read at open.
    ChargingSessionsDatabase db(path);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    const QByteArray content = file.readAll();
    const qint64 markerOffset = content.indexOf(marker);
    // The marker must lie past the first page, which holds the file header.
    QVERIFY(markerOffset > pageSize);
    // Rounds down to the start of the marker's page. For example, with 4096-byte pages and the
    // marker at 9000, the write goes to 8192.
    QVERIFY(file.seek(markerOffset / pageSize * pageSize));
    QCOMPARE(file.write("\xff", 1), qint64(1));
    // The file change counter sits at byte 24 of the SQLite header.
    const qint64 changeCounterOffset = 24;
    QVERIFY(file.seek(changeCounterOffset));
    QCOMPARE(file.write(QByteArray(4, char(0x7f))), qint64(4));
    file.close();

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Could not read report sessions from database\\..*malformed"));
    // Starts with one element, so the check below shows that the failed read leaves the list empty
    // rather than keeping what was there.
    QList<Session> sessions { Session() };
    StoreTestSupport::fetchSessions(db.fetchReportSessions({}, false, QDateTime(), QDateTime()), &sessions,
                                    ChargingSessionsManager::ChargingSessionsErrorInternalError);
    QVERIFY(sessions.isEmpty());
}

// Runs the tests with a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(TestSessionStoreJobs)

#include "testsessionstorejobs.moc"
