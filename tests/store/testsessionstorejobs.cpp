// The store's job queue, what its writes put in the file and what its reads
// select.

#include "chargingsessionsdatabase.h"
#include "fetchdatareply.h"
#include "processreply.h"
#include "session.h"
#include "storetestsupport.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QtTest>

using StoreTestSupport::RawConnection;
using StoreTestSupport::waitForSignals;

namespace {

const QDateTime baseTime(QDate(2024, 3, 1), QTime(0, 0));
const ThingId chargerA = QUuid(QStringLiteral("{aaaaaaaa-0000-4000-8000-000000000001}"));
const ThingId chargerB = QUuid(QStringLiteral("{bbbbbbbb-0000-4000-8000-000000000002}"));
const ThingId carX = QUuid(QStringLiteral("{cccccccc-0000-4000-8000-000000000003}"));
const ThingId carY = QUuid(QStringLiteral("{dddddddd-0000-4000-8000-000000000004}"));

QString databasePath(const QTemporaryDir &directory)
{
    return directory.filePath(QStringLiteral("sessions.sqlite"));
}

QDateTime offset(int seconds)
{
    return seconds < 0 ? QDateTime() : baseTime.addSecs(seconds);
}

QList<uint> sessionIds(const QList<Session> &sessions)
{
    QList<uint> ids;
    for (const Session &session : sessions)
        ids << session.sessionId().toUInt();
    return ids;
}

}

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

    void storedNullsAndEmptyTexts();
    void nameFieldsDropSemicolons();
    void finishSessionEnergy_data();
    void finishSessionEnergy();
    void finishSessionWithoutRow();
    void failedStatementsReportErrors();

    void readQueries_data();
    void readQueries();

private:
    QTemporaryDir m_queryDirectory;
};

// The sessions the read queries select from, ids 1 to 4 on a new file.
void TestSessionStoreJobs::initTestCase()
{
    QVERIFY(m_queryDirectory.isValid());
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
    waitForSignals(finishedSpy, 3);
    QCOMPARE(addedSpy.count(), 4);
    QCOMPARE(finishedSpy.count(), 3);
}

void TestSessionStoreJobs::replyFinishesOnce()
{
    auto reply = new ProcessReply();
    QSignalSpy finishedSpy(reply, &ProcessReply::finished);
    QSignalSpy destroyedSpy(reply, &QObject::destroyed);

    reply->finish(ChargingSessionsManager::ChargingSessionsErrorSendEmailFailed);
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
    connect(&db, &ChargingSessionsDatabase::databaseSessionUpdated, this, [&](uint sessionId) {
        events << QStringLiteral("update %1").arg(sessionId);
        if (sessionId == 1)
            db.logSessionEnergy(99, now, 1);
    });

    // Updates of rows that do not exist succeed, which keeps the fixture small.
    db.logSessionEnergy(1, now, 1);
    FetchDataReply *reply = db.fetchOpenSessions();
    connect(reply, &FetchDataReply::finished, this, [&] { events << QStringLiteral("fetch"); });
    db.logTotalEnergyConsumed(2, now, 1);
    db.setSessionAuthorization(3, "alice", "Alice", QString());

    waitForSignals(updatedSpy, 4);
    QCOMPARE(events, (QStringList { "update 1", "fetch", "update 2", "update 3", "update 99" }));
}

void TestSessionStoreJobs::destroyingStoreDrainsQueue()
{
    QTemporaryDir directory;
    const QDateTime start = QDateTime::fromSecsSinceEpoch(1700000000);
    const ThingId carId = QUuid::createUuid();
    QStringList events;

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
    QCOMPARE(destroyedSpy.count(), 1);

    ChargingSessionsDatabase reopened(databasePath(directory));
    QList<Session> sessions;
    FETCH(reopened.fetchSession(1), sessions);
    QCOMPARE(sessions.count(), 1);
    QCOMPARE(sessions.first().endTimestamp(), start.addSecs(120));
    QCOMPARE(sessions.first().sessionEnergy(), 2.5);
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
    db.finishSession(1, ThingId(), QString(), now.addSecs(60), 0);
    // 2: a user without display name and tag.
    db.logStartSession(chargerId, "Charger", "SERIAL", carX, "Car", now, 0, "bob", QString(), QString());
    db.setSessionActionAttribution(2, QString(), QString(), QString());
    // 3: authorization cleared by an update without a user.
    db.logStartSession(chargerId, "Charger", "SERIAL", carY, "Car", now, 0, "carol", "Carol", "sha256:c");
    db.setSessionAuthorization(3, QString(), "Carol", "sha256:d");

    waitForSignals(finishedSpy, 1);
    QCOMPARE(finishedSpy.count(), 1);
    // The empty attribution wrote nothing and announced nothing.
    QCOMPARE(updatedSpy.count(), 2);

    RawConnection raw(databasePath(directory));
    const QString columns = QStringLiteral(
        "quote(carUuid) || ' ' || quote(carName) || ' ' || quote(authorizedUsername) || ' ' || "
        "quote(authorizedDisplayName) || ' ' || quote(authorizedTagHash) || ' ' || quote(triggerUsername) || ' ' || "
        "quote(triggerDisplayName) || ' ' || quote(triggerSourceName)");
    const QVariantList rows = raw.column(QStringLiteral("SELECT %1 FROM chargingSessions ORDER BY id;").arg(columns));
    const QString carXText = carX.toString(QUuid::WithoutBraces);
    const QString carYText = carY.toString(QUuid::WithoutBraces);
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

    db.logStartSession(chargerId, "Char;ger", "SER;IAL;", carId, ";Car", baseTime, 5.5,
                       "al;ice", "Al;ice", "sha256;tag", "b;ob", "B;ob", "RF;ID");
    waitForSignals(addedSpy, 1);

    // Read back while still open: the end reads as the epoch itself.
    QList<Session> sessions;
    FETCH(db.fetchOpenSessions(), sessions);
    QCOMPARE(sessions.count(), 1);
    const Session session = sessions.first();
    QCOMPARE(session.chargerUuid(), chargerId.toString(QUuid::WithoutBraces));
    QCOMPARE(session.carUuid(), carId.toString(QUuid::WithoutBraces));
    QCOMPARE(session.chargerName(), QStringLiteral("Charger"));
    QCOMPARE(session.chargerSerialNumber(), QStringLiteral("SERIAL"));
    QCOMPARE(session.carName(), QStringLiteral("Car"));
    QCOMPARE(session.authorizedUsername(), QStringLiteral("alice"));
    QCOMPARE(session.authorizedDisplayName(), QStringLiteral("Alice"));
    QCOMPARE(session.authorizedTagHash(), QStringLiteral("sha256tag"));
    QCOMPARE(session.triggerUsername(), QStringLiteral("bob"));
    QCOMPARE(session.triggerDisplayName(), QStringLiteral("Bob"));
    QCOMPARE(session.triggerSourceName(), QStringLiteral("RFID"));
    QCOMPARE(session.startTimestamp(), baseTime);
    QCOMPARE(session.lastUpdate(), baseTime);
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

    QTest::newRow("delta of 0.0009 is jitter") << 100.0 << 100.0009 << 0.0 << 0.0;
    QTest::newRow("delta rounds half away from zero") << 100.0 << 100.00215 << 0.0 << 0.0022;
    QTest::newRow("no start reading keeps reported energy") << 0.0 << 50.0 << 3.0 << 3.0;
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
    db.logSessionEnergy(1, baseTime.addSecs(30), reportedSessionEnergy);
    db.finishSession(1, carX, "Car", baseTime.addSecs(60), energyEnd);
    waitForSignals(finishedSpy, 1);
    QCOMPARE(finishedSpy.count(), 1);

    QList<Session> sessions;
    FETCH(db.fetchSession(1), sessions);
    QCOMPARE(sessions.count(), 1);
    QCOMPARE(sessions.first().sessionEnergy(), expectedSessionEnergy);
    QCOMPARE(sessions.first().energyEnd(), energyEnd);
}

void TestSessionStoreJobs::finishSessionWithoutRow()
{
    QTemporaryDir directory;
    ChargingSessionsDatabase db(databasePath(directory));
    QSignalSpy updatedSpy(&db, &ChargingSessionsDatabase::databaseSessionUpdated);
    QSignalSpy finishedSpy(&db, &ChargingSessionsDatabase::databaseSessionFinished);

    QTest::ignoreMessage(QtWarningMsg, "Found no matching session with session ID 42");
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
        RawConnection raw(databasePath(directory));
        QVERIFY(raw.exec(QStringLiteral("DROP TABLE chargingSessions;")));
    }

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Error log session start. Driver error:.*no such table"));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Error update session energy. Driver error:.*no such table"));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Could read report from database. .*no such table"));
    QTest::ignoreMessage(QtWarningMsg, "Unable to fetch row for session ID 1");
    db.logStartSession(QUuid::createUuid(), "Charger", "SERIAL", carX, "Car", baseTime, 0);
    db.logSessionEnergy(1, baseTime, 1);
    db.finishSession(1, carX, "Car", baseTime, 1);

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
        StoreTestSupport::fetchSessions(read(), &sessions, ChargingSessionsManager::ChargingSessionsErrorInternalError);
        QVERIFY(sessions.isEmpty());
    }
    QCOMPARE(addedSpy.count() + updatedSpy.count() + finishedSpy.count(), 0);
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
        QTest::newRow(name) << "report" << ids << byCharger << start << end << QStringList() << expected;
    };
    const auto car = [](const char *name, const QUuid &carId, int start, int end, const QStringList &filters,
                        const QList<uint> &expected) {
        QTest::newRow(name) << "car" << QList<QUuid> { carId } << false << start << end << filters << expected;
    };
    const QStringList noFilters { QString(), QString(), QString() };

    // Reports select finished sessions by end time, start inclusive and end
    // exclusive, newest end first.
    report("report: everything", {}, false, -1, -1, { 3, 2, 1 });
    report("report: by charger", { chargerA }, true, -1, -1, { 2, 1 });
    report("report: by car", { carX }, false, -1, -1, { 3, 1 });
    report("report: two cars", { carX, carY }, false, -1, -1, { 3, 2, 1 });
    report("report: charger id is no car id", { chargerA }, false, -1, -1, {});
    report("report: range bounds", {}, false, 3600, 18000, { 2, 1 });
    report("report: start only", {}, false, 10800, -1, { 3, 2 });
    report("report: end only", {}, false, -1, 10800, { 1 });
    report("report: unknown car", { QUuid::createUuid() }, false, -1, -1, {});

    // Car queries select finished sessions overlapping the range, both ends
    // inclusive, newest start first.
    car("car: all of one car", carX, -1, -1, noFilters, { 3, 1 });
    car("car: any car", QUuid(), -1, -1, noFilters, { 3, 2, 1 });
    car("car: overlap", carX, 1800, 16200, noFilters, { 3, 1 });
    car("car: touching bounds", carX, 3600, 14400, noFilters, { 3, 1 });
    car("car: gap between sessions", carX, 3601, 14399, noFilters, {});
    car("car: end only", QUuid(), -1, 7200, noFilters, { 2, 1 });
    car("car: start only", QUuid(), 9000, -1, noFilters, { 3, 2 });
    car("car: authorized user", QUuid(), -1, -1, { "alice", QString(), QString() }, { 1 });
    car("car: trigger user", QUuid(), -1, -1, { QString(), "bob", QString() }, { 3 });
    car("car: tag hash", QUuid(), -1, -1, { QString(), QString(), "sha256:b" }, { 3 });
    car("car: filters combine", carX, -1, -1, { "alice", "bob", QString() }, {});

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

QTEST_GUILESS_MAIN(TestSessionStoreJobs)

#include "testsessionstorejobs.moc"
