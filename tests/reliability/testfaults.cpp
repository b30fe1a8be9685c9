// Faults the plugin lives through with its real manager: the disk under its
// store fills up in the middle of a session, the energy manager service goes
// away and comes back, and the mail API stalls and then dies. Each test ends
// with one "fault survived:" line saying what it cost.

#include "trackingtesthost.h"

#include <chargingsessionsconfiguration.h>
#include <chargingsessionsdatabase.h>
#include <chargingsessionsmanager.h>
#include <chargingsessionssettings.h>
#include <mailapideployment.h>
#include <mailapiserver.h>
#include <mailclient.h>
#include <reportprofile.h>
#include <scratchfilesystem.h>
#include <zenqosettings.h>
#include <zenqothingmanager.h>

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// Generous: the sanitizer build on a loaded machine is slow, and every wait
// ends as soon as its condition holds.
const int waitTimeout = 20000;

QString uuidText(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces);
}

QDateTime local(const QString &text)
{
    return QDateTime::fromString(text, QStringLiteral("yyyy-MM-dd hh:mm"));
}

QRegularExpression startsWith(const QString &text)
{
    return QRegularExpression(QLatin1Char('^') + QRegularExpression::escape(text));
}

// The session ids in the CSV attachments of one spooled mail.
QStringList attachedSessionIds(const QString &mailDirectory)
{
    QStringList ids;
    const QDir attachments(mailDirectory + QStringLiteral("/attachments"));
    const QStringList names = attachments.entryList(QDir::Files, QDir::Name);
    for (const QString &name : names) {
        QFile file(attachments.filePath(name));
        if (!file.open(QIODevice::ReadOnly))
            return { QStringLiteral("<unreadable %1>").arg(name) };
        const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        for (int i = 1; i < lines.count(); ++i)
            ids << lines.at(i).section(QLatin1Char(';'), 1, 1);
    }
    return ids;
}

}

class TestFaults : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void diskFillsUpDuringSession();
    void energyManagerDiesAndComesBack();
    void mailApiStallsThenDies();

private:
    ChargingSessionsDatabase *database() const { return m_host.database(); }
    Thing *addAssignedCharger(const QString &carName, Thing **car = nullptr);
    uint plugIn(Thing *charger, StoreSpies &spies);
    void unplug(Thing *charger, StoreSpies &spies);
    QStringList seedMarchSessions(Thing *charger, Thing *car);
    ReportProfile storedProfile(const QUuid &id) const;
    std::unique_ptr<MailApiServer> startMailApi(const QString &spool, quint16 port = 0);

    TrackingTestHost m_host;
    std::unique_ptr<ScratchFileSystem> m_disk;
    std::unique_ptr<MailClient> m_mailClient;
};

void TestFaults::initTestCase()
{
    QCoreApplication::setOrganizationName(QStringLiteral("zenqo-test"));
    QString error;
    QVERIFY2(m_host.startBus(&error), qPrintable(error));
    QVERIFY2(m_host.startEnergyManager(&error), qPrintable(error));
}

void TestFaults::init()
{
    // A test that failed half way may have left the service stopped.
    if (!m_host.energyManager().isRunning())
        QVERIFY2(m_host.energyManager().start(), qPrintable(m_host.energyManager().errorString()));
    m_host.reset();
}

void TestFaults::cleanup()
{
    // The store goes before the file system under it, the manager before the
    // mail client it was given.
    m_host.reset();
    m_disk.reset();
    m_mailClient.reset();
}

Thing *TestFaults::addAssignedCharger(const QString &carName, Thing **car)
{
    Thing *charger = m_host.addEvCharger(QStringLiteral("Garage wallbox"), QStringLiteral("WB-1"));
    Thing *assigned = m_host.addCar(carName);
    if (!charger || !assigned || !TrackingTestHost::assignCar(uuidText(charger->id()), uuidText(assigned->id())))
        return nullptr;
    charger->setStateValue(QStringLiteral("totalEnergyConsumed"), 100.0);
    if (car)
        *car = assigned;
    return charger;
}

// The id of the session the plug-in started, 0 when none was recorded.
uint TestFaults::plugIn(Thing *charger, StoreSpies &spies)
{
    const int before = spies.added.count();
    charger->setStateValue(QStringLiteral("pluggedIn"), true);
    if (!QTest::qWaitFor([&] { return spies.added.count() > before; }, waitTimeout))
        return 0;
    return spies.added.last().at(1).toUInt();
}

void TestFaults::unplug(Thing *charger, StoreSpies &spies)
{
    const int before = spies.finished.count();
    charger->setStateValue(QStringLiteral("pluggedIn"), false);
    QTRY_VERIFY_WITH_TIMEOUT(spies.finished.count() > before, waitTimeout);
}

// While the disk is full the session's readings are refused, each with a
// warning; the row written before stays. Once there is room again the plugin
// needs nothing from anybody: the session it kept open is closed at unplug
// with the energy of the whole session (the store takes it from the meter
// readings at start and end, so the lost readings cost nothing), and a
// plug-in refused by the full disk leaves no session behind; the next one is
// recorded. An end refused at unplug is kept by the store and written once
// there is room.
void TestFaults::diskFillsUpDuringSession()
{
    m_disk = std::make_unique<ScratchFileSystem>();
    if (!m_disk->mountTmpfs(ZenqoSettings::storagePath(), 512 * 1024))
        QSKIP(qPrintable(m_disk->errorString()));
    Thing *charger = addAssignedCharger(QStringLiteral("Family car"));
    QVERIFY(charger);
    m_host.createManager();
    StoreSpies spies(database());

    const uint first = plugIn(charger, spies);
    QVERIFY(first);
    charger->setStateValue(QStringLiteral("totalEnergyConsumed"), 101.0);
    QTRY_COMPARE_WITH_TIMEOUT(spies.updated.count(), 1, waitTimeout);

    QVERIFY(m_disk->fill());
    const int refusedReadings = 3;
    for (int i = 0; i < refusedReadings; ++i) {
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Error update session energy\\. Driver error:.*full"));
        charger->setStateValue(QStringLiteral("totalEnergyConsumed"), 102.0 + i);
        // Each one on its own: a newer reading replaces one still waiting.
        TrackingTestHost::session(database(), first);
    }
    // A read queued behind the refused writes: they have run when it answers.
    Session during = TrackingTestHost::session(database(), first);
    QCOMPARE(during.energyEnd(), 101.0);
    QCOMPARE(spies.updated.count(), 1);

    QVERIFY(m_disk->release());
    charger->setStateValue(QStringLiteral("totalEnergyConsumed"), 107.5);
    unplug(charger, spies);
    const Session closed = TrackingTestHost::session(database(), first);
    QCOMPARE(closed.energyEnd(), 107.5);
    QCOMPARE(closed.sessionEnergy(), 7.5);
    QVERIFY(closed.endTimestamp() >= closed.startTimestamp());

    // Full at the next plug-in: nothing is recorded and the unplug finds no session.
    QVERIFY(m_disk->fill());
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Error log session start\\. Driver error:.*full"));
    QTest::ignoreMessage(QtWarningMsg, startsWith(QStringLiteral("Could not finish session due to plugged out event")));
    charger->setStateValue(QStringLiteral("pluggedIn"), true);
    QCOMPARE(TrackingTestHost::allSessions(database()).count(), 1);
    charger->setStateValue(QStringLiteral("pluggedIn"), false);

    QVERIFY(m_disk->release());
    const uint next = plugIn(charger, spies);
    QVERIFY(next);
    charger->setStateValue(QStringLiteral("totalEnergyConsumed"), 110.0);
    unplug(charger, spies);


    // Full at an unplug: the end is refused with its warning, kept, and written
    // with the values of the unplug once there is room again.
    const uint endRefused = plugIn(charger, spies);
    QVERIFY(endRefused);
    charger->setStateValue(QStringLiteral("totalEnergyConsumed"), 112.0);
    QTRY_COMPARE_WITH_TIMEOUT(TrackingTestHost::session(database(), endRefused).energyEnd(), 112.0, waitTimeout);
    QVERIFY(m_disk->fill());
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Error log session end\\. Driver error:.*full"));
    const QDateTime unpluggedAt = QDateTime::currentDateTime();
    const int finishedBefore = spies.finished.count();
    charger->setStateValue(QStringLiteral("pluggedIn"), false);
    QCOMPARE(TrackingTestHost::allSessions(database()).count(), 3);
    // Queued behind the refused end.
    QCOMPARE(TrackingTestHost::session(database(), endRefused).endTimestamp(), QDateTime::fromSecsSinceEpoch(0));
    QCOMPARE(spies.finished.count(), finishedBefore);
    QVERIFY(m_disk->release());
    database()->setSessionEndRetryInterval(100);
    QTRY_COMPARE_WITH_TIMEOUT(spies.finished.count(), finishedBefore + 1, waitTimeout);
    QCOMPARE(spies.finished.last().at(0).toUInt(), endRefused);
    const Session refusedThenWritten = TrackingTestHost::session(database(), endRefused);
    QVERIFY(qAbs(refusedThenWritten.endTimestamp().secsTo(unpluggedAt)) <= 1);
    QCOMPARE(refusedThenWritten.energyEnd(), 112.0);

    const QList<Session> sessions = TrackingTestHost::allSessions(database());
    QCOMPARE(sessions.count(), 3);
    QCOMPARE(sessions.at(0).sessionEnergy(), 7.5);
    QCOMPARE(sessions.at(1).sessionId(), QString::number(next));
    QCOMPARE(sessions.at(1).sessionEnergy(), 2.5);
    QCOMPARE(sessions.at(2).sessionId(), QString::number(endRefused));
    QCOMPARE(sessions.at(2).sessionEnergy(), 2.0);
    for (const Session &session : sessions)
        QVERIFY(session.endTimestamp() >= session.startTimestamp());
    qInfo().noquote() << QStringLiteral("fault survived: disk full during a session: %1 readings, 1 plug-in and 1 "
                                        "unplug refused with a warning each, 0 earlier rows lost; once space was back "
                                        "session %2 closed at unplug with %3 kWh, next session %4 recorded, and the "
                                        "end refused at an unplug written with the unplug's values once there was room")
                         .arg(refusedReadings).arg(first).arg(closed.sessionEnergy()).arg(next);
}

// While the service is away the plugin keeps recording, without the car it
// cannot look up; when the service is back it reads the assignment again,
// and the session that began without it ends with the car.
void TestFaults::energyManagerDiesAndComesBack()
{
    Thing *car = nullptr;
    Thing *charger = addAssignedCharger(QStringLiteral("Family car"), &car);
    QVERIFY(charger);
    const QUuid carId = car->id();
    ChargingSessionsManager *manager = m_host.createManager();
    StoreSpies spies(database());
    QCOMPARE(manager->assignedCarId(charger->id()), carId);

    const uint before = plugIn(charger, spies);
    QVERIFY(before);
    charger->setStateValue(QStringLiteral("totalEnergyConsumed"), 104.0);
    unplug(charger, spies);

    QVERIFY2(m_host.energyManager().stop(), qPrintable(m_host.energyManager().errorString()));
    QTRY_VERIFY_WITH_TIMEOUT(manager->assignedCarId(charger->id()).isNull(), waitTimeout);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Started charging session ID \\d+ for \"Garage wallbox\" "
                                                          "but there is no car associated yet\\.$"));
    const uint during = plugIn(charger, spies);
    QVERIFY(during);
    charger->setStateValue(QStringLiteral("totalEnergyConsumed"), 109.0);
    QCOMPARE(TrackingTestHost::session(database(), during).carUuid(), QString());

    QVERIFY2(m_host.energyManager().start(), qPrintable(m_host.energyManager().errorString()));
    QTRY_COMPARE_WITH_TIMEOUT(manager->assignedCarId(charger->id()), carId, waitTimeout);
    unplug(charger, spies);

    const QList<Session> sessions = TrackingTestHost::allSessions(database());
    QCOMPARE(sessions.count(), 2);
    QCOMPARE(sessions.at(0).carUuid(), uuidText(carId));
    QCOMPARE(sessions.at(0).sessionEnergy(), 4.0);
    QCOMPARE(sessions.at(1).carUuid(), uuidText(carId));
    QCOMPARE(sessions.at(1).carName(), QStringLiteral("Family car"));
    QCOMPARE(sessions.at(1).energyEnd(), 109.0);
    QCOMPARE(sessions.at(1).sessionEnergy(), 5.0);

    // Away again at the next unplug: the car recorded at the start stays.
    const uint unpluggedWhileAway = plugIn(charger, spies);
    QVERIFY(unpluggedWhileAway);
    charger->setStateValue(QStringLiteral("totalEnergyConsumed"), 112.0);
    QVERIFY2(m_host.energyManager().stop(), qPrintable(m_host.energyManager().errorString()));
    QTRY_VERIFY_WITH_TIMEOUT(manager->assignedCarId(charger->id()).isNull(), waitTimeout);
    unplug(charger, spies);
    const Session last = TrackingTestHost::session(database(), unpluggedWhileAway);
    QCOMPARE(last.carUuid(), uuidText(carId));
    QCOMPARE(last.carName(), QStringLiteral("Family car"));
    QCOMPARE(last.sessionEnergy(), 3.0);

    qInfo().noquote() << QStringLiteral("fault survived: energy manager stopped and restarted: session %1 recorded "
                                        "while it was away, its car read again on return and written at unplug; "
                                        "session %2 unplugged while it was away kept its car; %3 sessions, 0 lost")
                                 .arg(during).arg(unpluggedWhileAway).arg(TrackingTestHost::allSessions(database()).count());
}

// Each attempt fails in its own way: the request stalls until the client
// gives up, then the service dies under a stalled request, then nothing
// listens at all. The report waits for its retry each time and goes out
// complete once the service is back.
void TestFaults::mailApiStallsThenDies()
{
    QTemporaryDir spool;
    std::unique_ptr<MailApiServer> mailApi = startMailApi(spool.path());
    QVERIFY(mailApi);
    const quint16 port = mailApi->port();
    m_mailClient = std::make_unique<MailClient>(mailApi->baseUrl());
    m_mailClient->setTransferTimeout(1500);

    Thing *car = nullptr;
    Thing *charger = addAssignedCharger(QStringLiteral("Company van"), &car);
    QVERIFY(charger);
    const QStringList seeded = seedMarchSessions(charger, car);
    QCOMPARE(seeded.count(), 2);

    QDateTime now = local(QStringLiteral("2026-03-31 12:00"));
    ChargingSessionsManager *manager = m_host.createManager([&now] { return now; }, m_mailClient.get());
    ChargingSessionsConfiguration configuration;
    configuration.setReporterName(QStringLiteral("Home office"));
    configuration.setReporterEmail(QStringLiteral("home@example.com"));
    configuration.setRecipientEmails({ QStringLiteral("home@example.com") });
    QCOMPARE(manager->setConfiguration(configuration), ChargingSessionsManager::ChargingSessionsErrorNoError);
    ReportProfile profile;
    profile.setName(QStringLiteral("Company van"));
    profile.setEnabled(true);
    profile.setReporterName(QStringLiteral("Fleet office"));
    profile.setRecipientEmails({ QStringLiteral("fleet@example.com") });
    profile.setReportPeriod(ReportProfile::ReportPeriodMonthly);
    profile.setSendTime(QTime(9, 45));
    ReportProfile added;
    QCOMPARE(manager->addReportProfile(profile, &added), ChargingSessionsManager::ChargingSessionsErrorNoError);
    const QUuid id = added.reportProfileId();

    const auto attempt = [&](const QString &at) {
        now = local(at);
        QVERIFY(QMetaObject::invokeMethod(manager, "checkReportSchedules"));
    };
    const auto retryAt = [&](const QString &at) {
        QTRY_COMPARE_WITH_TIMEOUT(storedProfile(id).nextAutomaticSendTimestamp(), local(at), waitTimeout);
    };

    const int failedAttempts = 3;
    for (int i = 0; i < failedAttempts; ++i) {
        QTest::ignoreMessage(QtWarningMsg, startsWith(QStringLiteral("Failed to send report profile")));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Automatic report profile .* will be retried at"));
    }
    mailApi->setStalled(true);
    QSignalSpy requests(mailApi.get(), &MailApiServer::requestReceived);
    attempt(QStringLiteral("2026-04-01 10:00"));
    QTRY_COMPARE_WITH_TIMEOUT(requests.count(), 1, waitTimeout);
    retryAt(QStringLiteral("2026-04-01 10:15"));

    attempt(QStringLiteral("2026-04-01 10:15"));
    QTRY_COMPARE_WITH_TIMEOUT(requests.count(), 2, waitTimeout);
    mailApi.reset();
    retryAt(QStringLiteral("2026-04-01 10:30"));

    attempt(QStringLiteral("2026-04-01 10:30"));
    retryAt(QStringLiteral("2026-04-01 10:45"));
    QVERIFY(!storedProfile(id).lastAutomaticSentTimestamp().isValid());

    mailApi = startMailApi(spool.path(), port);
    QVERIFY(mailApi);
    QSignalSpy mails(mailApi.get(), &MailApiServer::messageSpooled);
    attempt(QStringLiteral("2026-04-01 10:45"));
    QTRY_COMPARE_WITH_TIMEOUT(mails.count(), 1, waitTimeout);
    retryAt(QStringLiteral("2026-05-01 09:45"));
    QCOMPARE(storedProfile(id).lastAutomaticSentTimestamp(), now.toUTC());
    QStringList sent = attachedSessionIds(mails.first().at(0).toString());
    sent.sort();
    QCOMPARE(sent, seeded);
    qInfo().noquote() << QStringLiteral("fault survived: mail API stalled, then died: March report sent on attempt %1 "
                                        "after a stall, a service that died under a stalled request and a refused "
                                        "connection, each retried 15 minutes later; %2 of %3 sessions in it")
                         .arg(failedAttempts + 1).arg(sent.count()).arg(seeded.count());
}

// Two finished sessions of the car in March, written by a store of its own
// before the manager starts (the manager's store would take them for
// sessions of its chargers). Their ids, sorted.
QStringList TestFaults::seedMarchSessions(Thing *charger, Thing *car)
{
    ChargingSessionsDatabase seed(ChargingSessionsSettings::databaseName());
    QSignalSpy finished(&seed, &ChargingSessionsDatabase::databaseSessionFinished);
    const QList<QPair<QString, QString>> times {
        { QStringLiteral("2026-03-10 18:00"), QStringLiteral("2026-03-10 21:30") },
        { QStringLiteral("2026-03-20 08:00"), QStringLiteral("2026-03-20 09:00") }
    };
    for (int i = 0; i < times.count(); ++i) {
        seed.logStartSession(charger->id(), charger->name(), QStringLiteral("WB-1"), car->id(), car->name(),
                             local(times.at(i).first), 100.0 + 10 * i);
        seed.finishSession(uint(i + 1), car->id(), car->name(), local(times.at(i).second), 105.0 + 10 * i);
    }
    if (!QTest::qWaitFor([&] { return finished.count() == times.count(); }, waitTimeout))
        return {};
    QStringList ids;
    for (const QList<QVariant> &arguments : qAsConst(finished))
        ids << arguments.at(0).toString();
    ids.sort();
    return ids;
}

ReportProfile TestFaults::storedProfile(const QUuid &id) const
{
    const ReportProfiles profiles = m_host.manager()->reportProfiles();
    for (const ReportProfile &profile : profiles) {
        if (profile.reportProfileId() == id)
            return profile;
    }
    return ReportProfile();
}

std::unique_ptr<MailApiServer> TestFaults::startMailApi(const QString &spool, quint16 port)
{
    auto server = std::make_unique<MailApiServer>(MailApiDeployment().domain(),
                                                  QStringLiteral(ZENQO_MAILAPI_CREDENTIAL), spool);
    if (!server->listen(port)) {
        qWarning() << "The mail API stand-in does not listen:" << server->errorString();
        return nullptr;
    }
    return server;
}

int main(int argc, char *argv[])
{
    // Report periods are local months; a fixed zone keeps the schedule the same everywhere.
    qputenv("TZ", "Europe/Berlin");
    QCoreApplication app(argc, argv);
    TestFaults test;
    return QTest::qExec(&test, argc, argv);
}

#include "testfaults.moc"
