/*
 * Exercises ChargingSessionsDatabase directly: sessions are started, updated, attributed and
 * finished, then read back through the fetch calls. Writes complete asynchronously, so each write
 * is followed by waitForSignals on a spy of databaseSessionAdded, databaseSessionUpdated or
 * databaseSessionFinished before the test reads anything. Some slots share the file at the host
 * storage path. initTestCase deletes that file and the slots wipe it, so the first session there
 * gets id 1. The other slots open a file in their own QTemporaryDir and start empty.
 * migrationAddsAttributionColumns writes an old schema by hand through RawConnection and checks
 * the upgrade that happens on open.
 */
#include "chargingsessionsdatabase.h"
#include "chargingsessionssettings.h"
#include "fetchdatareply.h"
#include "session.h"
#include "storetestsupport.h"

#include <zenqosettings.h>

#include <QCoreApplication>
#include <QFile>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

using StoreTestSupport::RawConnection;
using StoreTestSupport::waitForSignals;

namespace {

const uint DB_VERSION = 2;

const QString chargerName = QStringLiteral("Super cool EV carger");
const QString serialNumber = QStringLiteral("NEEDC0FFE");
const QString carName = QStringLiteral("Tuuut tuuut");
const QString otherCarName = QStringLiteral("Tüüüt tüüüüüt");
// Compared as plain text: the tests expect to read back exactly the string they stored as the tag
// hash.
const QString tagHash = QStringLiteral("sha256:tag");
const QString otherTagHash = QStringLiteral("sha256:tag2");
// Source names that are expected back unchanged from triggerSourceName.
const QString rfidSource = QStringLiteral("RFID");
const QString ruleSource = QStringLiteral("Rule");

struct User
{
    QString login;
    QString displayName;
};
// The login and the display name are checked separately against the Username and DisplayName
// fields.
const User firstUser { QStringLiteral("alice"), QStringLiteral("Alice") };
const User secondUser { QStringLiteral("bob"), QStringLiteral("Bob") };

QString hostDatabasePath()
{
    // This is the file whose name is checked against ChargingSessionsSettings::databaseName;
    // initTestCase deletes it and cleanupTestCase wipes it.
    return ZenqoSettings::storagePath() + QStringLiteral("/charging-sessions.sqlite");
}

QString temporaryDatabasePath(const QTemporaryDir &directory)
{
    // QTemporaryDir removes its directory when it goes out of scope, so each slot that uses this
    // path starts from an empty database.
    return directory.filePath(QStringLiteral("chargingsessions.db"));
}

QDateTime wholeSeconds(const QDateTime &dateTime)
{
    // Drops the milliseconds because stored timestamps come back as whole seconds; for example,
    // 12:00:05.730 becomes 12:00:05.
    return QDateTime::fromSecsSinceEpoch(dateTime.toSecsSinceEpoch());
}

uint sessionIdOf(const QSignalSpy &spy, int index)
{
    // databaseSessionAdded carries the id second, the others first.
    const QList<QVariant> arguments = spy.at(index);
    // For databaseSessionAdded, argument 0 is the charger id and the last argument is the session
    // id, as startFirstSession checks.
    return arguments.last().toUInt();
}

// Returns a pointer into the list it was given, which stays valid only until that list is
// reassigned; appAuthorizationAttribution looks the session up again after each FETCH.
const Session *findSession(const QList<Session> &sessions, uint sessionId)
{
    for (const Session &session : sessions) {
        if (session.sessionId().toUInt() == sessionId)
            return &session;
    }
    return nullptr;
}

// One session of the full-session scenarios, on the host path file.
struct HostSession
{
    // Each default-constructed HostSession gets new ids and the current time, so its car query
    // cannot match rows from another scenario.
    ThingId chargerId = QUuid::createUuid();
    ThingId carId = QUuid::createUuid();
    QDateTime start = QDateTime::currentDateTime();
};

// On a new file the first session gets id 1, announced once with the charger.
void startFirstSession(ChargingSessionsDatabase &db, const HostSession &session, double energyStart)
{
    QSignalSpy addedSpy(&db, &ChargingSessionsDatabase::databaseSessionAdded);
    db.logStartSession(session.chargerId, chargerName, serialNumber, session.carId, otherCarName, session.start,
                       energyStart);
    waitForSignals(addedSpy, 1);
    QCOMPARE(addedSpy.count(), 1);
    // Id 1 holds only while the host file is empty, which initTestCase and the wipes in earlier
    // slots arrange.
    QCOMPARE(addedSpy.at(0).at(1).toUInt(), 1u);
    QCOMPARE(addedSpy.at(0).at(0).value<ThingId>(), session.chargerId);
}

// An open session is invisible to fetchCarSessions until it is finished.
void finishFirstSession(ChargingSessionsDatabase &db, const HostSession &session, int endOffset, double energyEnd)
{
    QList<Session> sessions;
    FETCH(db.fetchCarSessions(session.carId), sessions);
    // The session has no end yet, so the car query must return nothing.
    QVERIFY(sessions.isEmpty());

    QSignalSpy updatedSpy(&db, &ChargingSessionsDatabase::databaseSessionUpdated);
    // Id 1 is hard-coded here, which relies on startFirstSession having already checked it.
    db.finishSession(1, session.carId, otherCarName, session.start.addSecs(endOffset), energyEnd);
    waitForSignals(updatedSpy, 1);
    QCOMPARE(updatedSpy.count(), 1);
    // The spy is created after the energy updates of the caller, so the only signal it counts is
    // the one from finishSession.
    QCOMPARE(sessionIdOf(updatedSpy, 0), 1u);
}

void checkFinishedSession(ChargingSessionsDatabase &db, const HostSession &session, int endOffset,
                          double sessionEnergy, double energyStart, double energyEnd)
{
    QList<Session> sessions;
    FETCH(db.fetchCarSessions(session.carId), sessions);
    QVERIFY(!sessions.isEmpty());
    const Session stored = sessions.first();
    // Session reports its id as text, so the comparison is against a string.
    QCOMPARE(stored.sessionId(), QStringLiteral("1"));
    QCOMPARE(stored.chargerName(), chargerName);
    QCOMPARE(stored.carName(), otherCarName);
    QCOMPARE(stored.chargerSerialNumber(), serialNumber);
    QCOMPARE(stored.startTimestamp(), wholeSeconds(session.start));
    QCOMPARE(stored.endTimestamp(), wholeSeconds(session.start.addSecs(endOffset)));
    QCOMPARE(stored.sessionEnergy(), sessionEnergy);
    QCOMPARE(stored.energyStart(), energyStart);
    QCOMPARE(stored.energyEnd(), energyEnd);
}

}

class ChargingSessionsDatabaseTests : public QObject
{
    Q_OBJECT
public:
    // Runs before any test slot, so every database that the slots open sees the test organization
    // name.
    ChargingSessionsDatabaseTests()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("zenqo-test"));
    }

private slots:
    // This slot is declared before initTestCase, but QtTest still runs initTestCase first.
    void databaseLogStartSession_data();
    void databaseLogStartSession();
    void initTestCase();
    void cleanupTestCase();
    void fullSessionLogTotalEnergyConsumed();
    void fullSessionLogSessionEnergy();
    void finishSessionMeterJitter_data();
    void finishSessionMeterJitter();
    void attributionRoundtrip();
    void appAuthorizationAttribution();
    void openSessionRecovery();
    void migrationAddsAttributionColumns();
    void fetchCarSessionsTimeRange();
};

void ChargingSessionsDatabaseTests::databaseLogStartSession_data()
{
    QTest::addColumn<ThingId>("evChargerId");
    QTest::addColumn<QString>("evChargerName");
    QTest::addColumn<QString>("serialNumber");
    QTest::addColumn<ThingId>("carId");
    QTest::addColumn<QString>("carName");
    QTest::addColumn<QDateTime>("startDateTime");
    QTest::addColumn<double>("energyStart");
    QTest::addColumn<bool>("wipeDatabase");
    QTest::addColumn<int>("expectedSessionId");

    // All rows share one start time, taken when the data table is built.
    const QDateTime now = QDateTime::currentDateTime();
    // This row keeps its row in the file, so the next row's session gets id 2. That row wipes the
    // file, so the "No car assigned" row starts again at 1.
    QTest::newRow("Default") << QUuid::createUuid() << QStringLiteral("Super cool EV carger") << QStringLiteral("666")
                             << QUuid::createUuid() << carName << now << 1000.0 << false << 1;
    QTest::newRow("Default") << QUuid::createUuid() << QStringLiteral("Super cool EV carger 2") << QStringLiteral("667")
                             << QUuid::createUuid() << carName << now << 1000.0 << true << 2;
    // A null ThingId and an empty car name must still create a session and emit the added signal.
    QTest::newRow("No car assigned") << QUuid::createUuid() << QStringLiteral("Super cool EV carger 3")
                                     << QStringLiteral("668") << ThingId() << QString() << now << 1000.0 << true << 1;
}

void ChargingSessionsDatabaseTests::databaseLogStartSession()
{
    QFETCH(ThingId, evChargerId);
    QFETCH(QString, evChargerName);
    QFETCH(QString, serialNumber);
    QFETCH(ThingId, carId);
    QFETCH(QString, carName);
    QFETCH(QDateTime, startDateTime);
    QFETCH(double, energyStart);
    QFETCH(bool, wipeDatabase);
    QFETCH(int, expectedSessionId);

    ChargingSessionsDatabase db(hostDatabasePath());
    QCOMPARE(db.databaseName(), ChargingSessionsSettings::databaseName());
    QSignalSpy addedSpy(&db, &ChargingSessionsDatabase::databaseSessionAdded);

    db.logStartSession(evChargerId, evChargerName, serialNumber, carId, carName, startDateTime, energyStart);
    waitForSignals(addedSpy, 1);
    QCOMPARE(addedSpy.count(), 1);
    QCOMPARE(addedSpy.at(0).at(1).toUInt(), uint(expectedSessionId));
    QCOMPARE(addedSpy.at(0).at(0).value<ThingId>(), evChargerId);

    if (wipeDatabase)
        QVERIFY(db.wipeDatabase());
}

void ChargingSessionsDatabaseTests::initTestCase()
{
    // A run that was interrupted may have left the file behind.
    if (QFile::exists(hostDatabasePath()))
        QVERIFY(QFile::remove(hostDatabasePath()));
}

void ChargingSessionsDatabaseTests::cleanupTestCase()
{
    // Opens the host file once more, only to wipe it after all slots have run.
    ChargingSessionsDatabase db(hostDatabasePath());
    QVERIFY(db.wipeDatabase());
}

void ChargingSessionsDatabaseTests::fullSessionLogTotalEnergyConsumed()
{
    const HostSession session;
    ChargingSessionsDatabase db(hostDatabasePath());
    QCOMPARE(db.databaseName(), ChargingSessionsSettings::databaseName());
    QSignalSpy updatedSpy(&db, &ChargingSessionsDatabase::databaseSessionUpdated);

    startFirstSession(db, session, 1000.0);
    // A failing QCOMPARE returns only from the helper, so this check is what stops the slot.
    if (QTest::currentTestFailed())
        return;

    // A total meter reading of 1002.5 after one hour. Later, checkFinishedSession expects a
    // session energy of 1002.5 − 1000.0 = 2.5.
    db.logTotalEnergyConsumed(1, session.start.addSecs(3600), 1002.5);
    waitForSignals(updatedSpy, 1);
    QCOMPARE(updatedSpy.count(), 1);

    finishFirstSession(db, session, 3900, 1002.5);
    if (QTest::currentTestFailed())
        return;
    checkFinishedSession(db, session, 3900, 2.5, 1000.0, 1002.5);
    if (QTest::currentTestFailed())
        return;

    // Wipes the file so that the next slot's first session is again id 1.
    QVERIFY(db.wipeDatabase());
}

void ChargingSessionsDatabaseTests::fullSessionLogSessionEnergy()
{
    const HostSession session;
    ChargingSessionsDatabase db(hostDatabasePath());
    QCOMPARE(db.databaseName(), ChargingSessionsSettings::databaseName());
    QSignalSpy updatedSpy(&db, &ChargingSessionsDatabase::databaseSessionUpdated);

    // A start reading of 0 means no meter reading; the energy is then reported per session
    // instead.
    startFirstSession(db, session, 0);
    if (QTest::currentTestFailed())
        return;

    // Reported values are cumulative: 2.5 and then 5.0 give a result of 5.0, not 7.5.
    db.logSessionEnergy(1, session.start.addSecs(3600), 2.5);
    waitForSignals(updatedSpy, 1);
    QCOMPARE(updatedSpy.count(), 1);
    // Cleared so that the next wait needs a new signal and does not count this one.
    updatedSpy.clear();

    db.logSessionEnergy(1, session.start.addSecs(7200), 5.0);
    waitForSignals(updatedSpy, 1);
    QCOMPARE(updatedSpy.count(), 1);

    finishFirstSession(db, session, 7500, 0);
    if (QTest::currentTestFailed())
        return;
    // No end meter reading, so the reported session energy survives.
    checkFinishedSession(db, session, 7500, 5.0, 0.0, 0.0);
}

void ChargingSessionsDatabaseTests::finishSessionMeterJitter_data()
{
    QTest::addColumn<double>("energyStart");
    QTest::addColumn<double>("energyEnd");
    QTest::addColumn<double>("reportedSessionEnergy");
    QTest::addColumn<double>("expectedSessionEnergy");

    // Start-to-end deltas of +0.0002 and −0.0004 are both expected to be stored as 0.
    QTest::newRow("positive meter jitter") << 567.6748 << 567.675 << 0.0 << 0.0;
    QTest::newRow("negative meter jitter") << 655.7394 << 655.739 << 0.0 << 0.0;
    // A reported energy of 0.0002 with no meter readings is also expected to be stored as 0.
    QTest::newRow("tiny reported energy") << 0.0 << 0.0 << 0.0002 << 0.0;
    // A delta of exactly 0.001 is kept; QCOMPARE on doubles uses a fuzzy comparison, so rounding
    // error in 100.001 − 100.0 does not matter.
    QTest::newRow("valid meter delta") << 100.0 << 100.001 << 0.0 << 0.001;
    // The end reading is below the start, a negative delta of −1.0, so the reported 2.5 is
    // expected to remain.
    QTest::newRow("meter reset preserves reported energy") << 100.0 << 99.0 << 2.5 << 2.5;
}

void ChargingSessionsDatabaseTests::finishSessionMeterJitter()
{
    QFETCH(double, energyStart);
    QFETCH(double, energyEnd);
    QFETCH(double, reportedSessionEnergy);
    QFETCH(double, expectedSessionEnergy);

    QTemporaryDir directory;
    QVERIFY(directory.isValid());
    const ThingId chargerId = QUuid::createUuid();
    const ThingId carId = QUuid::createUuid();
    const QDateTime start = QDateTime::currentDateTime();

    ChargingSessionsDatabase db(temporaryDatabasePath(directory));
    QSignalSpy addedSpy(&db, &ChargingSessionsDatabase::databaseSessionAdded);
    QSignalSpy updatedSpy(&db, &ChargingSessionsDatabase::databaseSessionUpdated);
    QSignalSpy finishedSpy(&db, &ChargingSessionsDatabase::databaseSessionFinished);

    db.logStartSession(chargerId, QStringLiteral("Charger"), QStringLiteral("SERIAL"), carId, QStringLiteral("Car"),
                       start, energyStart);
    waitForSignals(addedSpy, 1);
    QCOMPARE(addedSpy.count(), 1);
    const uint sessionId = sessionIdOf(addedSpy, 0);

    // Only rows with a positive reported energy log it, so no update is awaited otherwise.
    if (reportedSessionEnergy > 0) {
        db.logSessionEnergy(sessionId, start.addSecs(30), reportedSessionEnergy);
        waitForSignals(updatedSpy, 1);
        QCOMPARE(updatedSpy.count(), 1);
    }

    db.finishSession(sessionId, carId, QStringLiteral("Car"), start.addSecs(60), energyEnd);
    waitForSignals(finishedSpy, 1);
    QCOMPARE(finishedSpy.count(), 1);

    QList<Session> sessions;
    // fetchSession looks the session up by id, and the result must hold exactly that one session.
    FETCH(db.fetchSession(sessionId), sessions);
    QCOMPARE(sessions.count(), 1);
    QCOMPARE(sessions.first().sessionEnergy(), expectedSessionEnergy);
}

void ChargingSessionsDatabaseTests::attributionRoundtrip()
{
    QTemporaryDir directory;
    QVERIFY(directory.isValid());
    const ThingId chargerId = QUuid::createUuid();
    const ThingId carId = QUuid::createUuid();
    const QDateTime start = QDateTime::currentDateTime();

    ChargingSessionsDatabase db(temporaryDatabasePath(directory));
    QSignalSpy addedSpy(&db, &ChargingSessionsDatabase::databaseSessionAdded);
    QSignalSpy updatedSpy(&db, &ChargingSessionsDatabase::databaseSessionUpdated);
    QSignalSpy finishedSpy(&db, &ChargingSessionsDatabase::databaseSessionFinished);

    // Logs full attribution: an authorized user with a tag, and a triggering user with RFID as the
    // source.
    db.logStartSession(chargerId, chargerName, serialNumber, carId, carName, start, 0,
                       firstUser.login, firstUser.displayName, tagHash,
                       firstUser.login, firstUser.displayName, rfidSource);
    waitForSignals(addedSpy, 1);
    QCOMPARE(addedSpy.count(), 1);
    const uint sessionId = sessionIdOf(addedSpy, 0);

    db.finishSession(sessionId, carId, carName, start.addSecs(60), 0);
    waitForSignals(finishedSpy, 1);
    QCOMPARE(finishedSpy.count(), 1);

    QList<Session> sessions;
    FETCH(db.fetchCarSessions(carId), sessions);
    QCOMPARE(sessions.count(), 1);
    QCOMPARE(sessions.first().authorizedUsername(), firstUser.login);
    QCOMPARE(sessions.first().authorizedDisplayName(), firstUser.displayName);
    QCOMPARE(sessions.first().authorizedTagHash(), tagHash);
    QCOMPARE(sessions.first().triggerUsername(), firstUser.login);
    QCOMPARE(sessions.first().triggerDisplayName(), firstUser.displayName);
    QCOMPARE(sessions.first().triggerSourceName(), rfidSource);

    // The null QDateTime bounds leave the range open, and the three filter values are the ones
    // just stored, so the session must still match.
    FETCH(db.fetchCarSessions(carId, QDateTime(), QDateTime(), firstUser.login, firstUser.login, tagHash), sessions);
    QCOMPARE(sessions.count(), 1);

    updatedSpy.clear();
    // Replaces all three authorization fields in one call.
    db.setSessionAuthorization(sessionId, secondUser.login, secondUser.displayName, otherTagHash);
    waitForSignals(updatedSpy, 1);
    QCOMPARE(updatedSpy.count(), 1);
    updatedSpy.clear();

    // Replaces the trigger user and source in one call.
    db.setSessionActionAttribution(sessionId, secondUser.login, secondUser.displayName, ruleSource);
    waitForSignals(updatedSpy, 1);
    QCOMPARE(updatedSpy.count(), 1);

    FETCH(db.fetchCarSessions(carId), sessions);
    QCOMPARE(sessions.count(), 1);
    QCOMPARE(sessions.first().authorizedUsername(), secondUser.login);
    QCOMPARE(sessions.first().authorizedDisplayName(), secondUser.displayName);
    QCOMPARE(sessions.first().authorizedTagHash(), otherTagHash);
    QCOMPARE(sessions.first().triggerUsername(), secondUser.login);
    QCOMPARE(sessions.first().triggerDisplayName(), secondUser.displayName);
    QCOMPARE(sessions.first().triggerSourceName(), ruleSource);
}

void ChargingSessionsDatabaseTests::appAuthorizationAttribution()
{
    QTemporaryDir directory;
    QVERIFY(directory.isValid());
    const ThingId chargerId = QUuid::createUuid();
    const ThingId carId = QUuid::createUuid();
    const QDateTime start = QDateTime::currentDateTime();

    ChargingSessionsDatabase db(temporaryDatabasePath(directory));
    QSignalSpy addedSpy(&db, &ChargingSessionsDatabase::databaseSessionAdded);
    QSignalSpy updatedSpy(&db, &ChargingSessionsDatabase::databaseSessionUpdated);
    QSignalSpy finishedSpy(&db, &ChargingSessionsDatabase::databaseSessionFinished);

    // Authorized through the app: a user, no tag.
    db.logStartSession(chargerId, chargerName, serialNumber, carId, carName, start, 0,
                       firstUser.login, firstUser.displayName, QString());
    waitForSignals(addedSpy, 1);
    QCOMPARE(addedSpy.count(), 1);
    const uint appSessionId = sessionIdOf(addedSpy, 0);

    // This start has a display name and a tag but no login, and all three authorization fields are
    // expected to come back empty.
    db.logStartSession(chargerId, chargerName, serialNumber, carId, carName, start.addSecs(60), 0,
                       QString(), firstUser.displayName, tagHash);
    waitForSignals(addedSpy, 2);
    QCOMPARE(addedSpy.count(), 2);
    const uint tagSessionId = sessionIdOf(addedSpy, 1);

    // Both sessions are finished before either signal is awaited, and the end times of 30 and 90
    // seconds fall after their own start times.
    db.finishSession(appSessionId, carId, carName, start.addSecs(30), 0);
    db.finishSession(tagSessionId, carId, carName, start.addSecs(90), 0);
    waitForSignals(finishedSpy, 2);
    QCOMPARE(finishedSpy.count(), 2);

    QList<Session> sessions;
    FETCH(db.fetchCarSessions(carId), sessions);
    QCOMPARE(sessions.count(), 2);
    // Looked up by id because the test does not rely on the order of the fetch results.
    const Session *appSession = findSession(sessions, appSessionId);
    const Session *tagSession = findSession(sessions, tagSessionId);
    QVERIFY(appSession && tagSession);
    QCOMPARE(appSession->authorizedUsername(), firstUser.login);
    QCOMPARE(appSession->authorizedDisplayName(), firstUser.displayName);
    QVERIFY(appSession->authorizedTagHash().isEmpty());
    QVERIFY(tagSession->authorizedUsername().isEmpty());
    QVERIFY(tagSession->authorizedDisplayName().isEmpty());
    QVERIFY(tagSession->authorizedTagHash().isEmpty());

    updatedSpy.clear();
    // An empty tag on update must leave the stored tag empty.
    db.setSessionAuthorization(appSessionId, secondUser.login, secondUser.displayName, QString());
    waitForSignals(updatedSpy, 1);
    QCOMPARE(updatedSpy.count(), 1);

    FETCH(db.fetchCarSessions(carId), sessions);
    appSession = findSession(sessions, appSessionId);
    if (!appSession)
        QFAIL("Updated app-authorized session not found");
    QCOMPARE(appSession->authorizedUsername(), secondUser.login);
    QCOMPARE(appSession->authorizedDisplayName(), secondUser.displayName);
    QVERIFY(appSession->authorizedTagHash().isEmpty());
}

void ChargingSessionsDatabaseTests::openSessionRecovery()
{
    QTemporaryDir directory;
    QVERIFY(directory.isValid());
    const ThingId chargerId = QUuid::createUuid();
    const ThingId carId = QUuid::createUuid();
    const QDateTime start = QDateTime::currentDateTime();

    ChargingSessionsDatabase db(temporaryDatabasePath(directory));
    QSignalSpy addedSpy(&db, &ChargingSessionsDatabase::databaseSessionAdded);
    QSignalSpy finishedSpy(&db, &ChargingSessionsDatabase::databaseSessionFinished);

    // Passes only authorization attribution and no trigger arguments.
    db.logStartSession(chargerId, chargerName, serialNumber, carId, carName, start, 1.5,
                       firstUser.login, firstUser.displayName, tagHash);
    waitForSignals(addedSpy, 1);
    QCOMPARE(addedSpy.count(), 1);
    const uint sessionId = sessionIdOf(addedSpy, 0);

    QList<Session> sessions;
    // Lists the sessions that have no end yet, carrying the charger and car uuids and the
    // attribution that a restart needs.
    FETCH(db.fetchOpenSessions(), sessions);
    QCOMPARE(sessions.count(), 1);
    const Session open = sessions.first();
    QCOMPARE(open.sessionId().toUInt(), sessionId);
    // The uuids are converted through QUuid so that the comparison does not depend on their text
    // form.
    QCOMPARE(QUuid(open.chargerUuid()), chargerId);
    QCOMPARE(QUuid(open.carUuid()), carId);
    QCOMPARE(open.startTimestamp(), wholeSeconds(start));
    QCOMPARE(open.authorizedUsername(), firstUser.login);
    QCOMPARE(open.authorizedTagHash(), tagHash);

    db.finishSession(sessionId, carId, carName, start.addSecs(60), 2.0);
    waitForSignals(finishedSpy, 1);
    QCOMPARE(finishedSpy.count(), 1);

    FETCH(db.fetchOpenSessions(), sessions);
    // Once finished, the session must no longer be listed as open.
    QVERIFY(sessions.isEmpty());
}

void ChargingSessionsDatabaseTests::migrationAddsAttributionColumns()
{
    QTemporaryDir directory;
    QVERIFY(directory.isValid());
    const QString path = temporaryDatabasePath(directory);

    {
        // The inner scope closes this connection before ChargingSessionsDatabase opens the same
        // file.
        RawConnection raw(path, QStringLiteral("migration-test"));
        QVERIFY(raw.database().isOpen());
        QSqlQuery query(raw.database());
        // Version 1 marks the table below as the old schema, which has no attribution columns.
        QVERIFY(query.exec(QStringLiteral("PRAGMA user_version = 1;")));
        QVERIFY(query.exec(QStringLiteral(
            "CREATE TABLE chargingSessions (id INTEGER PRIMARY KEY AUTOINCREMENT, chargerUuid TEXT NOT NULL, "
            "chargerName TEXT, chargerSerialNumber TEXT, carUuid TEXT NOT NULL, carName TEXT, "
            "startTimestamp INTEGER NOT NULL, endTimestamp INTEGER, lastUpdate INTEGER NOT NULL, "
            "sessionEnergy REAL, energyStart REAL, energyEnd REAL);")));
        // One existing row, which the migration must keep with NULL attribution.
        QVERIFY(query.exec(QStringLiteral(
            "INSERT INTO chargingSessions (chargerUuid, chargerName, chargerSerialNumber, carUuid, carName, "
            "startTimestamp, endTimestamp, lastUpdate, sessionEnergy, energyStart, energyEnd) "
            "VALUES ('charger', 'Charger', 'Serial', 'car', 'Car', 1, 2, 2, 0, 0, 0);")));
    }

    // Only constructing the database object upgrades the file; no other call is made.
    ChargingSessionsDatabase db(path);

    // The connection name can be reused because the first connection closed with its scope.
    RawConnection raw(path, QStringLiteral("migration-test"));
    QVERIFY(raw.database().isOpen());
    QSqlQuery query(raw.database());
    QVERIFY(query.exec(QStringLiteral("PRAGMA user_version;")));
    QVERIFY(query.next());
    QCOMPARE(query.value(0).toUInt(), DB_VERSION);

    QVERIFY(query.exec(QStringLiteral("PRAGMA table_info(chargingSessions);")));
    QStringList columns;
    while (query.next())
        columns << query.value(QStringLiteral("name")).toString();
    const QStringList attributionColumns { QStringLiteral("authorizedUsername"), QStringLiteral("authorizedDisplayName"),
                                           QStringLiteral("authorizedTagHash"), QStringLiteral("triggerUsername"),
                                           QStringLiteral("triggerDisplayName"), QStringLiteral("triggerSourceName") };
    for (const QString &column : attributionColumns)
        QVERIFY2(columns.contains(column), qPrintable(column));

    QVERIFY(query.exec(QStringLiteral(
        "SELECT authorizedUsername, authorizedDisplayName, authorizedTagHash, triggerUsername, triggerDisplayName, "
        "triggerSourceName FROM chargingSessions WHERE id = 1;")));
    QVERIFY(query.next());
    // Each added column must be NULL for the row that existed before the upgrade.
    for (int column = 0; column < attributionColumns.count(); ++column)
        QVERIFY2(query.isNull(column), qPrintable(attributionColumns.at(column)));
}

void ChargingSessionsDatabaseTests::fetchCarSessionsTimeRange()
{
    QTemporaryDir directory;
    QVERIFY(directory.isValid());
    const ThingId chargerId = QUuid::createUuid();
    const ThingId carId = QUuid::createUuid();
    const QDateTime t = QDateTime::currentDateTime();

    ChargingSessionsDatabase db(temporaryDatabasePath(directory));
    QSignalSpy addedSpy(&db, &ChargingSessionsDatabase::databaseSessionAdded);
    QSignalSpy finishedSpy(&db, &ChargingSessionsDatabase::databaseSessionFinished);

    // Starts and finishes one session, then waits on running totals, since the spies are never
    // cleared; expected is the number of sessions logged so far.
    const auto logSession = [&](const QDateTime &start, const QDateTime &end) {
        const int expected = addedSpy.count() + 1;
        db.logStartSession(chargerId, QStringLiteral("Charger"), QStringLiteral("SERIAL"), carId, QStringLiteral("Car"),
                           start, 0);
        waitForSignals(addedSpy, expected);
        QCOMPARE(addedSpy.count(), expected);
        // The newest added signal is at index expected − 1.
        const uint sessionId = sessionIdOf(addedSpy, expected - 1);
        db.finishSession(sessionId, carId, QStringLiteral("Car"), end, 0);
        waitForSignals(finishedSpy, expected);
        QCOMPARE(finishedSpy.count(), expected);
    };
    logSession(t, t.addSecs(60));
    if (QTest::currentTestFailed())
        return;
    logSession(t.addSecs(3600), t.addSecs(3660));
    if (QTest::currentTestFailed())
        return;
    const uint firstId = sessionIdOf(addedSpy, 0);
    const uint secondId = sessionIdOf(addedSpy, 1);

    QList<Session> sessions;
    // The window from +3000 to +3700 seconds covers only the second session, which runs from +3600
    // to +3660; the first session ended at +60.
    FETCH(db.fetchCarSessions(carId, t.addSecs(3000), t.addSecs(3700)), sessions);
    QCOMPARE(sessions.count(), 1);
    QCOMPARE(sessions.first().sessionId().toUInt(), secondId);

    // The first session started before +30 but ends at +60, and it is still returned, so the lower
    // bound does not drop a session that ends after it.
    FETCH(db.fetchCarSessions(carId, t.addSecs(30), QDateTime()), sessions);
    QCOMPARE(sessions.count(), 2);

    // Start inclusive, end exclusive, by end time.
    FETCH(db.fetchReportSessions({ carId }, false, t.addSecs(60), t.addSecs(3660)), sessions);
    // In the range [+60, +3660), the first session ends at +60 and is included, while the second
    // ends at +3660 and is excluded.
    QCOMPARE(sessions.count(), 1);
    QCOMPARE(sessions.first().sessionId().toUInt(), firstId);

    // Here the list holds the charger id with the flag set, and the end bound of +3661 now also
    // takes in the second session, which ends at +3660.
    FETCH(db.fetchReportSessions({ chargerId }, true, t.addSecs(60), t.addSecs(3661)), sessions);
    QCOMPARE(sessions.count(), 2);

    // An unknown id with open bounds must return no sessions.
    FETCH(db.fetchReportSessions({ QUuid::createUuid() }, false, QDateTime(), QDateTime()), sessions);
    QVERIFY(sessions.isEmpty());
}

// Runs the slots under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(ChargingSessionsDatabaseTests)

#include "chargingsessionsdatabasetests.moc"
