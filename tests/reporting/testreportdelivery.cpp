// Reports from the store to the mail API: the scheduler with its retry, the
// intermediate report of a profile, the on-demand report of cars, the queue
// that runs one report at a time, and the files each job leaves (none).
// Runs in Europe/Berlin against the mail API stand-in, with a clock of its own.

#include "trackingtesthost.h"

#include <chargingsessionsdatabase.h>
#include <chargingsessionsmanager.h>
#include <chargingsessionssettings.h>
#include <mailapideployment.h>
#include <mailapiserver.h>
#include <mailclient.h>
#include <processreply.h>
#include <reportprofile.h>
#include <scratchfilesystem.h>

#include <QDir>
#include <QDirIterator>
#include <QScopeGuard>
#include <QSemaphore>
#include <QFile>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>

#include <memory>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

using Error = ChargingSessionsManager::ChargingSessionsError;

// Each CSV attachment must start with exactly this line, or sessionIds() rejects it; the second
// column holds the session id that the tests compare.
const QString csvHeader = QStringLiteral("Session;Session ID;Charger name;Charger serial number;Car;Start;End;Energy [kWh];"
                                         "Meter start [kWh];Meter end [kWh];Authorized username;Authorized display name;"
                                         "Authorized tag hash;Trigger username;Trigger display name;Trigger source name");

// Parses a minute-precise local time in the zone that main() sets, for example "2026-04-01 09:45".
// Text in any other format gives an invalid QDateTime.
QDateTime local(const QString &text)
{
    return QDateTime::fromString(text, QStringLiteral("yyyy-MM-dd hh:mm"));
}

// A file that cannot be opened reads as "<missing path>" rather than as empty text, so a failed
// comparison shows which file of the spool was absent.
QString readText(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QStringLiteral("<missing %1>").arg(path);
}

// One mail as the stand-in spooled it.
struct SpooledMail
{
    // The recipients file holds one address per line, and blank lines are dropped. Attachments are
    // listed with QDir::Name sorting, so an attachment's index is its place in name order, which
    // the multi-car tests rely on.
    explicit SpooledMail(const QString &directory)
        : from(readText(directory + QStringLiteral("/from")))
        , to(readText(directory + QStringLiteral("/to")).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        , subject(readText(directory + QStringLiteral("/subject")))
        , text(readText(directory + QStringLiteral("/text")))
    {
        const QDir attachmentDirectory(directory + QStringLiteral("/attachments"));
        const QStringList names = attachmentDirectory.entryList(QDir::Files, QDir::Name);
        for (const QString &name : names) {
            attachmentNames.append(name);
            attachments.append(readText(attachmentDirectory.filePath(name)));
        }
    }

    // The session ids of a CSV attachment, in line order.
    QStringList sessionIds(int index) const
    {
        // An index past the end gives an empty string through value(), and that falls into the
        // "<no header>" case. A wrong or missing header gives that single marker, which never
        // equals a list of ids. Otherwise each remaining line gives its second field, so
        // "x;42;..." yields "42".
        QStringList lines = attachments.value(index).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        if (lines.isEmpty() || lines.takeFirst() != csvHeader)
            return {QStringLiteral("<no header>")};
        QStringList ids;
        for (const QString &line : qAsConst(lines))
            ids.append(line.section(QLatin1Char(';'), 1, 1));
        return ids;
    }

    QString from;
    QStringList to;
    QString subject;
    QString text;
    QStringList attachmentNames;
    QStringList attachments;
};

// A monthly profile sent at 09:45 to three recipients. The tests expect its next automatic send at
// 09:45 on the first of the following month.
ReportProfile monthlyProfile()
{
    ReportProfile profile;
    profile.setName(QStringLiteral("Company car"));
    profile.setEnabled(true);
    profile.setReporterName(QStringLiteral("Fleet office"));
    profile.setRecipientEmails({QStringLiteral("fleet@example.com"), QStringLiteral("tax@example.org"),
                                QStringLiteral("owner@example.net")});
    profile.setReportPeriod(ReportProfile::ReportPeriodMonthly);
    profile.setSendTime(QTime(9, 45));
    return profile;
}

// The configuration used by on-demand reports. An empty recipient list makes a later sendReport()
// fail with ConfigurationIncomplete.
ChargingSessionsConfiguration configuration(const QStringList &recipients)
{
    ChargingSessionsConfiguration configuration;
    configuration.setReporterName(QStringLiteral("Home office"));
    configuration.setReporterEmail(QStringLiteral("home@example.com"));
    configuration.setRecipientEmails(recipients);
    return configuration;
}

}

// Each slot drives a real manager against a local mail server. Time is moved by assigning m_now
// and then calling the manager's checkReportSchedules slot by name. Mails are observed through the
// server's spool directory and its two signals.
class TestReportDelivery : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void automaticIntermediateAndOnDemandReports();
    void missedPeriodsSendOnlyTheLast();
    void failedSendIsRetriedAfterFifteenMinutes();
    void stalledMailApiDoesNotBlockLaterReports();
    void obsoleteQueuedJobSendsNothing_data();
    void obsoleteQueuedJobSendsNothing();
    void twoCarsGiveOneMailWithTwoAttachments();
    void queuedSendReportUsesItsOwnConfiguration();
    void rejectedRequestsFinishAtOnce();
    void unwritableReportFailsTheJob();
    void reportFilesAreTheOwnersAlone();
    void unsafeReportDirectoryIsRefused_data();
    void unsafeReportDirectoryIsRefused();
    void leftoversOfAKilledJobAreRemovedAtStart();
    void carNamesCannotBreakTheReport();
    void lateResultOfAFailedJobTouchesNoOtherJob();
    void selectionMailsExactlyTheChosenThings_data();
    void selectionMailsExactlyTheChosenThings();
    void periodChangedWhileSendingKeepsTheNewCursor();
    void overdueReportIsSentAfterRestart();
    void pendingRetryGoesWithItsProfile_data();
    void pendingRetryGoesWithItsProfile();

private:
    ChargingSessionsManager *createManager();
    uint addFinishedSession(Thing *car, const QDateTime &start, const QDateTime &end, double meterStart, double meterEnd,
                            Thing *charger = nullptr);
    ReportProfile addProfile(const ReportProfile &profile);
    ReportProfile storedProfile(const QUuid &id) const;
    Error waitForReply(ProcessReply *reply);
    bool waitForMails(int count);
    SpooledMail mail(int index) const;
    QStringList reportFiles() const;
    bool changeProfile(ReportProfile &profile, const QString &change);
    static QString reportBase();
    static bool fillReportDisk(ScratchFileSystem *disk, const QString &jobKind, qint64 leaveBytes);

    // Its path becomes TMPDIR in initTestCase(), so reportBase() and every report job's files live
    // under it for the whole run.
    QTemporaryDir m_temporaryLocation;
    TrackingTestHost m_host;
    // The manager's only clock: createManager() hands it a lambda that reads this member at each
    // call.
    QDateTime m_now;
    // Recreated in init(), so each test starts with an empty spool.
    std::unique_ptr<QTemporaryDir> m_spool;
    std::unique_ptr<MailApiServer> m_mailApi;
    std::unique_ptr<MailClient> m_mailClient;
    // The first argument of each messageSpooled emission is the spool directory of one mail, which
    // mail() reads back.
    std::unique_ptr<QSignalSpy> m_mails;
    // Counts every request the server received, including ones that failed or stalled, so it shows
    // whether a job reached the mail API at all.
    std::unique_ptr<QSignalSpy> m_requests;
    // A separate database connection used to insert sessions, as explained in
    // addFinishedSession().
    std::unique_ptr<ChargingSessionsDatabase> m_seedStore;
    ChargingSessionsManager *m_manager = nullptr;
    Thing *m_charger = nullptr;
    Thing *m_familyCar = nullptr;
    Thing *m_companyVan = nullptr;
};

void TestReportDelivery::initTestCase()
{
    // The report jobs' files are looked for in the temporary location, which
    // must hold no files of other programs (a killed daemon leaves its own).
    QVERIFY(m_temporaryLocation.isValid());
    // Set before anything asks for the temporary location, since QStandardPaths::TempLocation
    // follows TMPDIR on Unix.
    qputenv("TMPDIR", QFile::encodeName(m_temporaryLocation.path()));
    QCoreApplication::setOrganizationName(QStringLiteral("zenqo-test"));
    QString error;
    // The bus must be up before init() creates things and managers. On failure the reason arrives
    // in error and aborts the run.
    QVERIFY2(m_host.startBus(&error), qPrintable(error));
}

void TestReportDelivery::init()
{
    // The manager goes before the mail client it was given.
    m_seedStore.reset();
    // Sessions, things and the previous manager go here, after the seed connection has been
    // closed.
    m_host.reset();
    m_mailClient.reset();
    // Each test starts at the same mid-March moment unless it moves the clock itself.
    m_now = local("2026-03-15 09:00");

    m_spool = std::make_unique<QTemporaryDir>();
    m_mailApi = std::make_unique<MailApiServer>(MailApiDeployment().domain(), QStringLiteral(ZENQO_MAILAPI_CREDENTIAL), m_spool->path());
    // The server must be listening before baseUrl() is taken for the client below.
    QVERIFY2(m_mailApi->listen(), qPrintable(m_mailApi->errorString()));
    m_mails = std::make_unique<QSignalSpy>(m_mailApi.get(), &MailApiServer::messageSpooled);
    m_requests = std::make_unique<QSignalSpy>(m_mailApi.get(), &MailApiServer::requestReceived);
    // The client has to exist before createManager(), which receives a raw pointer to it.
    m_mailClient = std::make_unique<MailClient>(m_mailApi->baseUrl());

    // The semicolon in this name is the CSV separator; the first test expects it to appear as
    // "Garage left" in the report.
    m_charger = m_host.addEvCharger(QStringLiteral("Garage; left"), QStringLiteral("WB-7"));
    m_familyCar = m_host.addCar(QStringLiteral("Family car"));
    m_companyVan = m_host.addCar(QStringLiteral("Company van"));
    m_manager = createManager();
    // Opened after the manager so that both use the database the manager created.
    m_seedStore = std::make_unique<ChargingSessionsDatabase>(ChargingSessionsSettings::databaseName());
    // Two recipients for on-demand reports; the first test checks these exact addresses.
    QCOMPARE(m_manager->setConfiguration(configuration({QStringLiteral("home@example.com"), QStringLiteral("tax@example.org")})),
             ChargingSessionsManager::ChargingSessionsErrorNoError);
}

void TestReportDelivery::cleanup()
{
    // Every job removes its file and directory, whatever its outcome.
    QTRY_COMPARE(reportFiles(), QStringList());
}

ChargingSessionsManager *TestReportDelivery::createManager()
{
    // The lambda captures this, so the manager always sees the current m_now rather than the value
    // at creation.
    return m_host.createManager([this] { return m_now; }, m_mailClient.get());
}

uint TestReportDelivery::addFinishedSession(Thing *car, const QDateTime &start, const QDateTime &end, double meterStart, double meterEnd,
                                            Thing *charger)
{
    // When no charger is given, the session is put on the charger created in init().
    if (!charger)
        charger = m_charger;
    // A connection of its own: the manager's store would take these rows
    // for sessions of its chargers.
    ChargingSessionsDatabase *database = m_seedStore.get();
    QSignalSpy added(database, &ChargingSessionsDatabase::databaseSessionAdded);
    QSignalSpy finished(database, &ChargingSessionsDatabase::databaseSessionFinished);
    // The serial number is written as given here, whichever charger is passed.
    database->logStartSession(charger->id(), charger->name(), QStringLiteral("WB-7"), car->id(), car->name(), start, meterStart);
    // A return of 0 means a signal did not arrive within 5 s; callers treat 0 as failure.
    if (!added.wait(5000))
        return 0;
    // The new session's id is the second argument of databaseSessionAdded.
    const uint sessionId = added.at(0).at(1).toUInt();
    database->finishSession(sessionId, car->id(), car->name(), end, meterEnd);
    // The id is returned only once the finish has been confirmed, so a report never sees an open
    // session.
    return finished.wait(5000) ? sessionId : 0;
}

ReportProfile TestReportDelivery::addProfile(const ReportProfile &profile)
{
    ReportProfile added;
    // On failure, added stays default-constructed and its id is null, which
    // selectionMailsExactlyTheChosenThings checks.
    const Error error = m_manager->addReportProfile(profile, &added);
    if (error != ChargingSessionsManager::ChargingSessionsErrorNoError)
        qWarning() << "Could not add the profile:" << error;
    return added;
}

ReportProfile TestReportDelivery::storedProfile(const QUuid &id) const
{
    // Looks the profile up again so that the schedule fields reflect what the manager stored, not
    // the caller's copy.
    const ReportProfiles profiles = m_manager->reportProfiles();
    for (const ReportProfile &profile : profiles) {
        if (profile.reportProfileId() == id)
            return profile;
    }
    // An unknown id gives a default profile, whose timestamps are invalid.
    return ReportProfile();
}

Error TestReportDelivery::waitForReply(ProcessReply *reply)
{
    // Rejected requests are finished before they are returned, and a finished reply emits no more,
    // so waiting would only time out.
    if (reply->isFinished())
        return reply->error();
    // This stays the result if finished never fires within 10 s.
    Error error = ChargingSessionsManager::ChargingSessionsErrorInternalError;
    QSignalSpy finished(reply, &ProcessReply::finished);
    // Connected after the spy, so on the same emission both run before wait() returns and error
    // already holds the reply's result.
    connect(reply, &ProcessReply::finished, this, [&error, reply] { error = reply->error(); });
    if (!finished.wait(10000))
        qWarning() << "The report reply did not finish";
    return error;
}

bool TestReportDelivery::waitForMails(int count)
{
    // First waits up to 10 s for at least count mails, then requires exactly count, so an extra
    // mail already spooled fails the check.
    return QTest::qWaitFor([this, count] { return m_mails->count() >= count; }, 10000) && m_mails->count() == count;
}

SpooledMail TestReportDelivery::mail(int index) const
{
    return SpooledMail(m_mails->at(index).at(0).toString());
}

// "remove", "disable" or "reschedule" (to weekly) the stored profile.
bool TestReportDelivery::changeProfile(ReportProfile &profile, const QString &change)
{
    // Removal goes by id alone. Every other change edits the caller's profile, so the caller's
    // copy carries the change into later updates.
    if (change == QLatin1String("remove"))
        return m_manager->removeReportProfile(profile.reportProfileId()) == ChargingSessionsManager::ChargingSessionsErrorNoError;
    // Any text other than "remove" or "disable" falls through to the weekly period.
    if (change == QLatin1String("disable"))
        profile.setEnabled(false);
    else
        profile.setReportPeriod(ReportProfile::ReportPeriodWeekly);
    return m_manager->updateReportProfile(profile) == ChargingSessionsManager::ChargingSessionsErrorNoError;
}

QString TestReportDelivery::reportBase()
{
    // With TMPDIR set, this is "<temporary dir>/charging-sessions".
    return QStandardPaths::writableLocation(QStandardPaths::TempLocation) + QStringLiteral("/charging-sessions");
}

// The report directory on a file system of its own, private as the plugin
// wants it, with a job folder and no more than leaveBytes free.
bool TestReportDelivery::fillReportDisk(ScratchFileSystem *disk, const QString &jobKind, qint64 leaveBytes)
{
    // Owner-only mode 0700 passes the manager's directory check. The job folder is created before
    // filling, so it does not need free space. The && chain stops at the first step that fails.
    return QFile::setPermissions(reportBase(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)
            && QDir().mkpath(reportBase() + QLatin1Char('/') + jobKind) && disk->fill(leaveBytes);
}

QStringList TestReportDelivery::reportFiles() const
{
    QStringList entries;
    const QString base = reportBase();
    // A base that does not exist yields an empty list, which cleanup() accepts.
    QDirIterator it(base, QDir::AllEntries | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        // For a leftover in each job kind, the list holds the job directory and its file twice
        // over, which is 4 entries.
        const QString path = it.next();
        // The two job folders themselves stay.
        if (!path.endsWith(QLatin1String("/profile-jobs")) && !path.endsWith(QLatin1String("/legacy-jobs")))
            entries.append(path);
    }
    return entries;
}

void TestReportDelivery::automaticIntermediateAndOnDemandReports()
{
    const uint marchFamily = addFinishedSession(m_familyCar, local("2026-03-10 18:00"), local("2026-03-10 21:30"), 100.0, 112.5);
    const uint marchVan = addFinishedSession(m_companyVan, local("2026-03-20 08:00"), local("2026-03-20 09:00"), 500.0, 520.25);
    const uint aprilFamily = addFinishedSession(m_familyCar, local("2026-04-05 18:00"), local("2026-04-05 19:00"), 112.5, 120.0);
    QVERIFY(marchFamily && marchVan && aprilFamily);

    const ReportProfile profile = addProfile(monthlyProfile());
    const QUuid id = profile.reportProfileId();
    QSignalSpy changed(m_manager, &ChargingSessionsManager::reportProfileChanged);

    // A minute early nothing is due.
    m_now = local("2026-04-01 09:44");
    // invokeMethod by name reaches the slot directly, because the manager lives in this thread, so
    // the check has run when the call returns.
    QVERIFY(QMetaObject::invokeMethod(m_manager, "checkReportSchedules"));
    // At 09:44 the profile is not due, and its next send stays one minute ahead.
    QCOMPARE(storedProfile(id).nextAutomaticSendTimestamp(), local("2026-04-01 09:45"));

    m_now = local("2026-04-01 09:45");
    QVERIFY(QMetaObject::invokeMethod(m_manager, "checkReportSchedules"));
    QVERIFY(waitForMails(1));
    // Exactly one reportProfileChanged, for the schedule update after delivery.
    QTRY_COMPARE(changed.count(), 1);
    // One request shows the profile went out once, with no retry.
    QCOMPARE(m_requests->count(), 1);

    SpooledMail automatic = mail(0);
    QCOMPARE(automatic.from, QStringLiteral("Fleet office <%1>").arg(MailApiDeployment().sender()));
    QCOMPARE(automatic.to, profile.recipientEmails());
    QCOMPARE(automatic.subject, QStringLiteral("Charging sessions report - Company car"));
    // The automatic report covers the whole previous month, from the first of March to the first
    // of April.
    QCOMPARE(automatic.text, QStringLiteral("New charging session report available!\n2026-03-01T00:00:00 - 2026-04-01T00:00:00"));
    QCOMPARE(automatic.attachmentNames, QStringList {QStringLiteral("charging-sessions-%1.csv").arg(id.toString(QUuid::WithoutBraces))});
    // Newest start first: the van's session on the 20th comes before the family car's on the 10th.
    QCOMPARE(automatic.sessionIds(0), QStringList({QString::number(marchVan), QString::number(marchFamily)}));
    // Energy is meter end minus meter start, 520.25 - 500.0 = 20.25, written with a decimal comma
    // and four places. The semicolon in the charger's name is dropped.
    QVERIFY(automatic.attachments.at(0).contains(QStringLiteral(";Garage left;WB-7;Company van;2026.03.20 08:00;2026.03.20 09:00;20,2500;500,0000;520,2500;")));

    ReportProfile delivered = storedProfile(id);
    // The send time is stored in UTC, and the next check confirms the time spec itself rather than
    // only the instant.
    QCOMPARE(delivered.lastAutomaticSentTimestamp(), m_now.toUTC());
    QCOMPARE(delivered.lastAutomaticSentTimestamp().timeSpec(), Qt::UTC);
    // The next send moves to 09:45 on the first of the following month.
    QCOMPARE(delivered.nextAutomaticSendTimestamp(), local("2026-05-01 09:45"));
    // The persisted cursor is the end of the period just sent.
    QCOMPARE(QSettings(ChargingSessionsSettings().fileName(), QSettings::IniFormat)
             .value(QStringLiteral("reportProfiles/%1/scheduleCursor").arg(id.toString(QUuid::WithoutBraces))).toString(),
             QStringLiteral("2026-04-01T00:00:00"));
    QVERIFY(QMetaObject::invokeMethod(m_manager, "checkReportSchedules"));

    // The intermediate report covers the current month up to now and leaves the schedule alone.
    m_now = local("2026-04-10 12:00");
    // The intermediate report runs from the start of the current month up to m_now.
    QCOMPARE(waitForReply(m_manager->sendReportProfile(id)), ChargingSessionsManager::ChargingSessionsErrorNoError);
    QVERIFY(waitForMails(2));
    const SpooledMail intermediate = mail(1);
    QCOMPARE(intermediate.text, QStringLiteral("New charging session report available!\n2026-04-01T00:00:00 - 2026-04-10T12:00:00"));
    QCOMPARE(intermediate.sessionIds(0), QStringList {QString::number(aprilFamily)});
    // Intermediate reports leave both schedule timestamps untouched.
    QCOMPARE(storedProfile(id).lastAutomaticSentTimestamp(), delivered.lastAutomaticSentTimestamp());
    QCOMPARE(storedProfile(id).nextAutomaticSendTimestamp(), delivered.nextAutomaticSendTimestamp());

    // On demand: all sessions of one car to the configured recipients, newest start first.
    QCOMPARE(waitForReply(m_manager->sendReport({m_familyCar->id()})), ChargingSessionsManager::ChargingSessionsErrorNoError);
    QVERIFY(waitForMails(3));
    const SpooledMail onDemand = mail(2);
    QCOMPARE(onDemand.from, QStringLiteral("Home office <%1>").arg(MailApiDeployment().sender()));
    QCOMPARE(onDemand.to, QStringList({QStringLiteral("home@example.com"), QStringLiteral("tax@example.org")}));
    QCOMPARE(onDemand.subject, QStringLiteral("Charging sessions report"));
    QCOMPARE(onDemand.text, QStringLiteral("New charging session report available!"));
    QCOMPARE(onDemand.attachmentNames.count(), 1);
    // mid(1, 8) skips the opening brace of the id and keeps its first eight hex digits. The 14
    // digits are the report time, and the space in "Family car" became a hyphen.
    QVERIFY2(QRegularExpression(QStringLiteral("^charging-sessions-report-\\d{14}-Family-car-%1\\.csv$")
                                .arg(m_familyCar->id().toString().mid(1, 8))).match(onDemand.attachmentNames.at(0)).hasMatch(),
             qPrintable(onDemand.attachmentNames.at(0)));
    // Both of the family car's sessions from every month, newest first.
    QCOMPARE(onDemand.sessionIds(0), QStringList({QString::number(aprilFamily), QString::number(marchFamily)}));
    // Neither the intermediate nor the on-demand report touched the profile.
    QCOMPARE(changed.count(), 1);
}

void TestReportDelivery::missedPeriodsSendOnlyTheLast()
{
    // The profile is created in mid-January, so its first period ends on the first of February.
    m_now = local("2026-01-15 09:00");
    const QUuid id = addProfile(monthlyProfile()).reportProfileId();
    QVERIFY(addFinishedSession(m_familyCar, local("2026-02-10 18:00"), local("2026-02-10 19:00"), 1.0, 2.0));
    const uint april = addFinishedSession(m_familyCar, local("2026-04-10 18:00"), local("2026-04-10 19:00"), 2.0, 3.0);

    // Off from January to May: only April is reported.
    m_now = local("2026-05-02 10:00");
    QVERIFY(QMetaObject::invokeMethod(m_manager, "checkReportSchedules"));
    QVERIFY(waitForMails(1));
    QCOMPARE(mail(0).text, QStringLiteral("New charging session report available!\n2026-04-01T00:00:00 - 2026-05-01T00:00:00"));
    QCOMPARE(mail(0).sessionIds(0), QStringList {QString::number(april)});
    // The schedule continues from the last period, not from the first missed one.
    QTRY_COMPARE(storedProfile(id).nextAutomaticSendTimestamp(), local("2026-06-01 09:45"));

    QVERIFY(QMetaObject::invokeMethod(m_manager, "checkReportSchedules"));
    // Gives any wrongly queued second report time to reach the server.
    QTest::qWait(100);
    QCOMPARE(m_requests->count(), 1);
}

void TestReportDelivery::failedSendIsRetriedAfterFifteenMinutes()
{
    const QUuid id = addProfile(monthlyProfile()).reportProfileId();
    QSignalSpy changed(m_manager, &ChargingSessionsManager::reportProfileChanged);
    // The server now fails each request with this status until it is set back to 0.
    m_mailApi->setFailureStatus(503);

    m_now = local("2026-04-01 10:00");
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Failed to send report profile")));
    // Both warnings are expected, and the test fails if they are not logged.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Automatic report profile .* will be retried at")));
    QVERIFY(QMetaObject::invokeMethod(m_manager, "checkReportSchedules"));
    QTRY_COMPARE(changed.count(), 1);
    QCOMPARE(m_requests->count(), 1);
    // The retry is due 15 minutes after the failed attempt at 10:00, that is 10:15, not the
    // configured 09:45.
    QCOMPARE(storedProfile(id).nextAutomaticSendTimestamp(), local("2026-04-01 10:15"));
    // No successful automatic send has been recorded yet.
    QVERIFY(!storedProfile(id).lastAutomaticSentTimestamp().isValid());

    m_mailApi->setFailureStatus(0);
    // 10:14:59, one second before the retry is due, must not send.
    m_now = local("2026-04-01 10:14").addSecs(59);
    QVERIFY(QMetaObject::invokeMethod(m_manager, "checkReportSchedules"));
    QTest::qWait(100);
    QCOMPARE(m_requests->count(), 1);

    m_now = local("2026-04-01 10:15");
    QVERIFY(QMetaObject::invokeMethod(m_manager, "checkReportSchedules"));
    QVERIFY(waitForMails(1));
    // After the retry succeeds, the next send returns to the regular 09:45 on the first of the
    // next month.
    QTRY_COMPARE(storedProfile(id).nextAutomaticSendTimestamp(), local("2026-05-01 09:45"));
    QCOMPARE(storedProfile(id).lastAutomaticSentTimestamp(), m_now.toUTC());
}

void TestReportDelivery::stalledMailApiDoesNotBlockLaterReports()
{
    // With a 300 ms transfer timeout, each stalled job fails quickly rather than holding the
    // queue.
    m_mailClient->setTransferTimeout(300);
    m_mailApi->setStalled(true);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Failed to send mail. Reply finished with error")));
    // One warning per job, since both time out.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Failed to send mail. Reply finished with error")));

    ProcessReply *first = m_manager->sendReport();
    ProcessReply *second = m_manager->sendReport();
    QCOMPARE(waitForReply(first), ChargingSessionsManager::ChargingSessionsErrorSendEmailFailed);
    QCOMPARE(waitForReply(second), ChargingSessionsManager::ChargingSessionsErrorSendEmailFailed);
    // Two requests: the second job still ran after the first failed.
    QCOMPARE(m_requests->count(), 2);

    m_mailApi->setStalled(false);
    // The same manager sends normally once the server answers again.
    QCOMPARE(waitForReply(m_manager->sendReport()), ChargingSessionsManager::ChargingSessionsErrorNoError);
    QVERIFY(waitForMails(1));
}

void TestReportDelivery::obsoleteQueuedJobSendsNothing_data()
{
    // Each row changes the profile while its automatic job waits in the queue.
    QTest::addColumn<QString>("change");
    QTest::newRow("removed") << "remove";
    QTest::newRow("disabled") << "disable";
    QTest::newRow("rescheduled") << "reschedule";
}

void TestReportDelivery::obsoleteQueuedJobSendsNothing()
{
    QFETCH(QString, change);
    ReportProfile profile = addProfile(monthlyProfile());

    // A stalled on-demand report holds the queue while the automatic one waits.
    m_mailClient->setTransferTimeout(500);
    m_mailApi->setStalled(true);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Failed to send mail. Reply finished with error")));
    ProcessReply *blocker = m_manager->sendReport();
    // The blocker's request has arrived, so the blocker now holds the queue.
    QTRY_COMPARE(m_requests->count(), 1);

    m_now = local("2026-04-01 10:00");
    QSignalSpy automaticStarted(m_manager, &ChargingSessionsManager::reportProfileChanged);
    QVERIFY(QMetaObject::invokeMethod(m_manager, "checkReportSchedules"));
    // Applied after the automatic job was queued but before it can start.
    QVERIFY(changeProfile(profile, change));
    // Drops emissions caused by the change itself, so the count below covers only the queued job.
    automaticStarted.clear();

    QCOMPARE(waitForReply(blocker), ChargingSessionsManager::ChargingSessionsErrorSendEmailFailed);
    m_mailApi->setStalled(false);
    // Time for the queued job to run if it was going to send.
    QTest::qWait(200);
    // Still one request, the blocker's: the obsolete job mailed nothing.
    QCOMPARE(m_requests->count(), 1);
    // Ended without error: no retry, nothing changed.
    QCOMPARE(automaticStarted.count(), 0);
    QVERIFY(!storedProfile(profile.reportProfileId()).lastAutomaticSentTimestamp().isValid());
}

void TestReportDelivery::twoCarsGiveOneMailWithTwoAttachments()
{
    const uint family = addFinishedSession(m_familyCar, local("2026-03-10 18:00"), local("2026-03-10 21:30"), 100.0, 112.5);
    const uint van = addFinishedSession(m_companyVan, local("2026-03-20 08:00"), local("2026-03-20 09:00"), 500.0, 520.25);

    // The van is given first, but attachment order follows the names, not the argument order.
    QCOMPARE(waitForReply(m_manager->sendReport({m_companyVan->id(), m_familyCar->id()})), ChargingSessionsManager::ChargingSessionsErrorNoError);
    QVERIFY(waitForMails(1));
    const SpooledMail report = mail(0);
    QCOMPARE(report.attachmentNames.count(), 2);
    // Sorted by name: "Company-van" before "Family-car".
    QVERIFY(report.attachmentNames.at(0).contains(QStringLiteral("-Company-van-")));
    QVERIFY(report.attachmentNames.at(1).contains(QStringLiteral("-Family-car-")));
    // Each car's file holds only that car's sessions.
    QCOMPARE(report.sessionIds(0), QStringList {QString::number(van)});
    QCOMPARE(report.sessionIds(1), QStringList {QString::number(family)});
}

void TestReportDelivery::queuedSendReportUsesItsOwnConfiguration()
{
    const QStringList first = {QStringLiteral("first@example.com")};
    const QStringList second = {QStringLiteral("second@example.com")};
    QCOMPARE(m_manager->setConfiguration(configuration(first)), ChargingSessionsManager::ChargingSessionsErrorNoError);
    // Each sendReport() takes the configuration current at the call, not the one current when the
    // job runs.
    ProcessReply *firstReply = m_manager->sendReport();
    QCOMPARE(m_manager->setConfiguration(configuration(second)), ChargingSessionsManager::ChargingSessionsErrorNoError);
    ProcessReply *secondReply = m_manager->sendReport();
    // This third configuration is set before either job has mailed, and no mail must use it.
    QCOMPARE(m_manager->setConfiguration(configuration({QStringLiteral("third@example.com")})),
             ChargingSessionsManager::ChargingSessionsErrorNoError);

    QSignalSpy secondFinished(secondReply, &ProcessReply::finished);
    // Jobs run one at a time: when the first finishes, the second has not.
    QCOMPARE(waitForReply(firstReply), ChargingSessionsManager::ChargingSessionsErrorNoError);
    QCOMPARE(secondFinished.count(), 0);
    QVERIFY(secondFinished.wait(10000));
    QVERIFY(waitForMails(2));
    QCOMPARE(mail(0).to, first);
    // Each mail went to the recipients set just before its own request.
    QCOMPARE(mail(1).to, second);
}

void TestReportDelivery::rejectedRequestsFinishAtOnce()
{
    // A charger is a thing but not a car, so it is rejected as an unknown car.
    ProcessReply *reply = m_manager->sendReport({m_charger->id()});
    QVERIFY(reply->isFinished());
    QCOMPARE(reply->error(), ChargingSessionsManager::ChargingSessionsErrorUnknownCarThingId);
    // One unknown id among valid ones rejects the whole request.
    reply = m_manager->sendReport({m_familyCar->id(), QUuid::createUuid()});
    QVERIFY(reply->isFinished());
    QCOMPARE(reply->error(), ChargingSessionsManager::ChargingSessionsErrorUnknownCarThingId);
    reply = m_manager->sendReportProfile(QUuid::createUuid());
    QVERIFY(reply->isFinished());
    QCOMPARE(reply->error(), ChargingSessionsManager::ChargingSessionsErrorReportProfileNotFound);

    // An empty recipient list is accepted as configuration, but it makes the on-demand report
    // incomplete.
    ChargingSessionsConfiguration incomplete = configuration({});
    QCOMPARE(m_manager->setConfiguration(incomplete), ChargingSessionsManager::ChargingSessionsErrorNoError);
    reply = m_manager->sendReport();
    QVERIFY(reply->isFinished());
    QCOMPARE(reply->error(), ChargingSessionsManager::ChargingSessionsErrorConfigurationIncomplete);

    // Rejected calls block nothing that comes after them.
    QCOMPARE(waitForReply(m_manager->sendReportProfile(addProfile(monthlyProfile()).reportProfileId())),
             ChargingSessionsManager::ChargingSessionsErrorNoError);
    // One request in total: none of the rejected calls reached the server.
    QCOMPARE(m_requests->count(), 1);
}

void TestReportDelivery::unwritableReportFailsTheJob()
{
    // 40 sessions over 14 days, so the CSV cannot fit in the 512 bytes left below.
    for (int i = 0; i < 40; ++i)
        QVERIFY(addFinishedSession(m_familyCar, local("2026-03-01 08:00").addDays(i % 14), local("2026-03-01 09:00").addDays(i % 14), i, i + 1));
    const QUuid id = addProfile(monthlyProfile()).reportProfileId();

    ScratchFileSystem disk;
    const QString base = reportBase();
    // Tests that need the mount are skipped when it cannot be made.
    if (!disk.mountTmpfs(base, 64 * 1024))
        QSKIP(qPrintable(disk.errorString()));
    // 512 bytes are left free in the profile job folder on a 64 KiB disk.
    QVERIFY(fillReportDisk(&disk, QStringLiteral("profile-jobs"), 512));

    // The write fails before any mail is sent, so the job reports an internal error.
    QCOMPARE(waitForReply(m_manager->sendReportProfile(id)), ChargingSessionsManager::ChargingSessionsErrorInternalError);
    QCOMPARE(m_requests->count(), 0);
    // The failed job removes its partly written file and its job directory.
    QTRY_COMPARE(QDir(base + QStringLiteral("/profile-jobs")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());

    // Space is back: the next report goes out.
    QVERIFY(disk.release());
    QCOMPARE(waitForReply(m_manager->sendReportProfile(id)), ChargingSessionsManager::ChargingSessionsErrorNoError);
    // Every one of the 40 sessions is in the report once space is back.
    QCOMPARE(mail(0).sessionIds(0).count(), 40);
    // Busy until the mail has let go of its file; mounted, it would stand for the report directory of later tests.
    QTRY_VERIFY(disk.unmount());
}

namespace {

mode_t permissionsOf(const QString &path)
{
    struct stat status;
    // lstat does not follow links. A failed call gives 07777, which matches neither 0600 nor 0700,
    // so the caller's check fails.
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mode & 07777 : 07777;
}

// Holds the only worker thread of the global pool once a message starting
// with a text has been logged there: the task goes before the queued ones
// and waits until released. Passes every message on, so ignoreMessage() works.
class WorkerHold
{
public:
    // Only one hold may exist at a time, since the handler reaches it through the static pointer.
    explicit WorkerHold(const QString &text)
        : m_text(text)
    {
        s_hold = this;
        m_previous = qInstallMessageHandler(&WorkerHold::handle);
    }
    ~WorkerHold()
    {
        // Releases first, so a task still waiting ends before the handler is restored.
        release();
        qInstallMessageHandler(m_previous);
        s_hold = nullptr;
    }

    bool engaged() const { return m_engaged.loadAcquire(); }
    // Adds one permit. Calling it again, as the destructor does after an explicit release, only
    // leaves an unused permit.
    void release() { m_released->release(); }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        WorkerHold *hold = s_hold;
        // testAndSetOrdered lets only the first matching message, from any thread, queue the task.
        if (message.startsWith(hold->m_text) && hold->m_engaged.testAndSetOrdered(0, 1)) {
            const std::shared_ptr<QSemaphore> released = hold->m_released;
            // Priority 1 puts the task ahead of queued tasks of default priority 0. The wait is
            // capped at 20 s so a test that never releases cannot hang the pool.
            QThreadPool::globalInstance()->start([released] { released->tryAcquire(1, 20000); }, 1);
        }
        // Forwarding to the previous handler keeps QTest's checks of ignored and failing messages
        // working.
        hold->m_previous(type, context, message);
    }

    // Read by the handler from any thread that logs; set and cleared only by constructor and
    // destructor.
    static inline WorkerHold *s_hold = nullptr;
    const QString m_text;
    QtMessageHandler m_previous = nullptr;
    // 0 until the first matching message, then 1 for good.
    QAtomicInt m_engaged;
    // Shared with the task, which may still be on its way out when the hold goes.
    const std::shared_ptr<QSemaphore> m_released = std::make_shared<QSemaphore>();
};

}

void TestReportDelivery::reportFilesAreTheOwnersAlone()
{
    QVERIFY(addFinishedSession(m_familyCar, local("2026-03-10 18:00"), local("2026-03-10 21:30"), 100.0, 112.5));
    const QUuid id = addProfile(monthlyProfile()).reportProfileId();

    // Looked at while the mail is on its way, when every file of the job is there.
    QMap<QString, mode_t> modes;
    // Destroyed at the end of the test, which disconnects the lambda below.
    QObject watching;
    connect(m_mailApi.get(), &MailApiServer::requestReceived, &watching, [&modes] {
        // The base is recorded separately because the iterator lists only what lies under it.
        // Hidden entries are included so that no file escapes the check.
        modes.insert(reportBase(), permissionsOf(reportBase()));
        QDirIterator it(reportBase(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            modes.insert(path, permissionsOf(path));
        }
    });
    QCOMPARE(waitForReply(m_manager->sendReport({m_familyCar->id()})), ChargingSessionsManager::ChargingSessionsErrorNoError);
    QCOMPARE(waitForReply(m_manager->sendReportProfile(id)), ChargingSessionsManager::ChargingSessionsErrorNoError);
    // The two requests gave two snapshots, merged in one map, so each path appears once.
    QVERIFY(waitForMails(2));

    int files = 0;
    for (auto it = modes.cbegin(); it != modes.cend(); ++it) {
        const bool file = it.key().endsWith(QLatin1String(".csv"));
        files += file ? 1 : 0;
        // The key and the mode in octal are printed on failure.
        QVERIFY2(it.value() == (file ? 0600 : 0700), qPrintable(QStringLiteral("%1 %2").arg(it.key()).arg(it.value(), 0, 8)));
    }
    // One CSV per job: the on-demand one and the profile one.
    QCOMPARE(files, 2);
    // Base, two job kinds, a job directory each.
    QCOMPARE(modes.count() - files, 5);
}

void TestReportDelivery::unsafeReportDirectoryIsRefused_data()
{
    // The directory to prepare before the report is asked for.
    QTest::addColumn<QString>("kind");
    // The part of the critical message expected for that kind.
    QTest::addColumn<QString>("reason");

    QTest::newRow("symbolic link") << "link" << "it is a symbolic link";
    QTest::newRow("writable by the group") << "0770" << "its permissions 0770 let group or others write in it";
    QTest::newRow("writable by everybody, as the temporary directory") << "1777" << "its permissions 1777 let group or others write in it";
    QTest::newRow("owned by another user") << "foreign" << "it is owned by user id 65534";
}

// Somebody who made the directory first could read the reports in it, or
// point a job directory elsewhere: nothing is written there.
void TestReportDelivery::unsafeReportDirectoryIsRefused()
{
    // The preparation follows the kind; the expected message text is in reason.
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    QVERIFY(addFinishedSession(m_familyCar, local("2026-03-10 18:00"), local("2026-03-10 21:30"), 100.0, 112.5));
    const QUuid id = addProfile(monthlyProfile()).reportProfileId();

    const QString base = reportBase();
    QTemporaryDir elsewhere;
    // The base is recreated below in the unsafe form.
    QVERIFY(QDir(base).removeRecursively());
    // A link is removed with QFile::remove; if that fails, the base is a directory and goes
    // recursively, so later tests start without it.
    const auto restore = qScopeGuard([&base] {
        if (!QFile::remove(base))
            QDir(base).removeRecursively();
    });
    if (kind == QLatin1String("link")) {
        QVERIFY(QFile::link(elsewhere.path(), base));
    } else {
        QVERIFY(QDir().mkdir(base));
        if (kind == QLatin1String("foreign")) {
            // chown to another user needs root; otherwise this row is skipped.
            if (::geteuid() != 0)
                QSKIP("Only root can give the directory to another user");
            // A group of -1 leaves the group unchanged.
            QCOMPARE(::chown(QFile::encodeName(base).constData(), 65534, gid_t(-1)), 0);
        } else {
            QCOMPARE(::chmod(QFile::encodeName(base).constData(), kind.toUInt(nullptr, 8)), 0);
        }
    }

    // Both the path and the reason are escaped, because they may contain characters special to
    // regular expressions.
    const QRegularExpression critical(QStringLiteral("^Refusing to write reports in \"%1\" because \"%2")
                                      .arg(QRegularExpression::escape(base), QRegularExpression::escape(reason)));
    // One critical message is expected for each of the two calls below.
    QTest::ignoreMessage(QtCriticalMsg, critical);
    ProcessReply *reply = m_manager->sendReport();
    // The on-demand request is refused before its reply is returned, while the profile request
    // below fails only when it runs.
    QVERIFY(reply->isFinished());
    QCOMPARE(reply->error(), ChargingSessionsManager::ChargingSessionsErrorInternalError);
    QTest::ignoreMessage(QtCriticalMsg, critical);
    QCOMPARE(waitForReply(m_manager->sendReportProfile(id)), ChargingSessionsManager::ChargingSessionsErrorInternalError);

    QCOMPARE(m_requests->count(), 0);
    // Nothing was written through the link into its target.
    QCOMPARE(QDir(elsewhere.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    if (kind != QLatin1String("link"))
        QCOMPARE(QDir(base).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

void TestReportDelivery::leftoversOfAKilledJobAreRemovedAtStart()
{
    // What a job leaves when its process is killed while it runs.
    const QStringList leftovers = {QStringLiteral("/legacy-jobs/%1/charging-sessions-report-20260315090000.csv"),
                                   QStringLiteral("/profile-jobs/%1/charging-sessions-%1.csv")};
    for (const QString &leftover : leftovers) {
        // Each leftover gets its own job directory, named by a fresh UUID.
        const QString path = reportBase() + leftover.arg(QUuid::createUuid().toString(QUuid::WithoutBraces));
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("Session;Session ID\n") > 0);
    }
    // Two job directories and their two files.
    QCOMPARE(reportFiles().count(), 4);

    // Creating a manager is enough: its start-up removes the leftovers without any report being
    // requested.
    m_manager = createManager();
    QCOMPARE(reportFiles(), QStringList());
}

void TestReportDelivery::carNamesCannotBreakTheReport()
{
    Thing *slashed = m_host.addCar(QStringLiteral("Model S/X"));
    // Quotes, CR, LF, a backslash and a tab, all of which are unsafe in a file name.
    Thing *quoted = m_host.addCar(QStringLiteral("Fleet \"Blue\"\r\nVan\\2\t"));
    QVERIFY(slashed && quoted);
    const uint slashedSession = addFinishedSession(slashed, local("2026-03-10 18:00"), local("2026-03-10 19:00"), 1.0, 2.0);
    const uint quotedSession = addFinishedSession(quoted, local("2026-03-11 18:00"), local("2026-03-11 19:00"), 2.0, 3.0);
    QVERIFY(slashedSession && quotedSession);

    // The same car twice is one file: a second would collide with the first.
    QCOMPARE(waitForReply(m_manager->sendReport({slashed->id(), quoted->id(), slashed->id()})),
             ChargingSessionsManager::ChargingSessionsErrorNoError);
    QVERIFY(waitForMails(1));
    const SpooledMail report = mail(0);
    QCOMPARE(report.attachmentNames.count(), 2);
    // Each of space, quote, CR, LF, backslash and tab became a hyphen, and the final "-" separates
    // the name from the id, which gives "Fleet--Blue---Van-2--".
    QVERIFY2(report.attachmentNames.at(0).contains(QStringLiteral("-Fleet--Blue---Van-2--")), qPrintable(report.attachmentNames.at(0)));
    // The slash in "Model S/X" became a hyphen, so no subdirectory is implied.
    QVERIFY2(report.attachmentNames.at(1).contains(QStringLiteral("-Model-S-X-")), qPrintable(report.attachmentNames.at(1)));
    // "Fleet" sorts before "Model", so the quoted car's file comes first.
    QCOMPARE(report.sessionIds(0), QStringList {QString::number(quotedSession)});
    QCOMPARE(report.sessionIds(1), QStringList {QString::number(slashedSession)});
}

// A job fails on its first car's file while the query of its second car still
// waits; the next job starts, and only then does that query answer. Its
// result belongs to the failed job: it may neither fail the next job nor
// travel in its mail.
void TestReportDelivery::lateResultOfAFailedJobTouchesNoOtherJob()
{
    // Two cars, so the failed job has a second query still pending when its first file fails.
    const uint family = addFinishedSession(m_familyCar, local("2026-03-10 18:00"), local("2026-03-10 21:30"), 100.0, 112.5);
    QVERIFY(family && addFinishedSession(m_companyVan, local("2026-03-20 08:00"), local("2026-03-20 09:00"), 500.0, 520.25));

    ScratchFileSystem disk;
    const QString base = reportBase();
    if (!disk.mountTmpfs(base, 64 * 1024))
        QSKIP(qPrintable(disk.errorString()));
    // No free space at all in the on-demand job folder, so the first car's file cannot be written.
    QVERIFY(fillReportDisk(&disk, QStringLiteral("legacy-jobs"), 0));

    // One worker: the first car's file is written before the second car's
    // query runs, and the hold keeps that query back.
    QThreadPool *pool = QThreadPool::globalInstance();
    const int threads = pool->maxThreadCount();
    // The scope guard on the next line restores the previous thread count on every exit, including
    // a failed check.
    pool->setMaxThreadCount(1);
    const auto restoreThreads = qScopeGuard([pool, threads] { pool->setMaxThreadCount(threads); });
    // Engages on the message logged when a car's data cannot be written.
    WorkerHold hold(QStringLiteral("Could not export data"));

    // This job fails on the family car's file while the van's query is held.
    ProcessReply *failed = m_manager->sendReport({m_familyCar->id(), m_companyVan->id()});
    // Asked for as soon as the failed job's reply is gone, the next job's
    // reply is likely to take its place in memory.
    ProcessReply *next = nullptr;
    // The next request is queued so it runs after the failed reply's destruction has finished.
    connect(failed, &QObject::destroyed, this, [this, &next] {
        QMetaObject::invokeMethod(this, [this, &next] { next = m_manager->sendReport({m_familyCar->id()}); }, Qt::QueuedConnection);
    });
    // Waiting runs the event loop, which also lets the queued request above be made.
    QCOMPARE(waitForReply(failed), ChargingSessionsManager::ChargingSessionsErrorInternalError);
    // The export failure was logged, so the van's query is held behind the hold's task.
    QVERIFY(hold.engaged());
    // Space is freed before the next job writes its file.
    QVERIFY(disk.release());
    // The next job now exists, and the held query still has not answered.
    QTRY_VERIFY(next);
    // The failed job's query may now answer, while the next job is in progress.
    hold.release();
    // The late answer neither failed the next job nor changed its reply.
    QCOMPARE(waitForReply(next), ChargingSessionsManager::ChargingSessionsErrorNoError);
    QVERIFY(waitForMails(1));
    // Only the family car, which the next job asked for; the van's late data did not join the
    // mail.
    QCOMPARE(mail(0).attachmentNames.count(), 1);
    QVERIFY(mail(0).attachmentNames.at(0).contains(QStringLiteral("-Family-car-")));
    QCOMPARE(mail(0).sessionIds(0), QStringList {QString::number(family)});
    // Both jobs removed their job directories once done.
    QTRY_COMPARE(QDir(base + QStringLiteral("/legacy-jobs")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    // Retried until the mail has released its file, as in unwritableReportFailsTheJob.
    QTRY_VERIFY(disk.unmount());
}

void TestReportDelivery::selectionMailsExactlyTheChosenThings_data()
{
    QTest::addColumn<int>("selectionType");
    QTest::addColumn<QString>("selected");
    QTest::addColumn<QStringList>("expectedSessions");

    // Both chargers saw both cars: a charger id taken for a car's, or the
    // other way round, selects nothing, and no filter selects all four.
    QTest::newRow("chargers") << int(ReportProfile::ReportSelectionTypeChargers) << "first charger" << QStringList {"van", "family"};
    // The family car charged on the 4th at the second charger and on the 2nd at the first.
    QTest::newRow("cars") << int(ReportProfile::ReportSelectionTypeCars) << "family car" << QStringList {"second family", "family"};
}

void TestReportDelivery::selectionMailsExactlyTheChosenThings()
{
    QFETCH(int, selectionType);
    QFETCH(QString, selected);
    QFETCH(QStringList, expectedSessions);

    Thing *secondCharger = m_host.addEvCharger(QStringLiteral("Carport"), QStringLiteral("WB-8"));
    QVERIFY(secondCharger);
    // The sessions spread over two chargers and two cars, one each per pair.
    const QMap<QString, uint> sessions {
        {QStringLiteral("family"), addFinishedSession(m_familyCar, local("2026-03-02 18:00"), local("2026-03-02 19:00"), 1.0, 2.0)},
        {QStringLiteral("van"), addFinishedSession(m_companyVan, local("2026-03-03 18:00"), local("2026-03-03 19:00"), 2.0, 3.0)},
        {QStringLiteral("second family"), addFinishedSession(m_familyCar, local("2026-03-04 18:00"), local("2026-03-04 19:00"), 3.0, 4.0, secondCharger)},
        {QStringLiteral("second van"), addFinishedSession(m_companyVan, local("2026-03-05 18:00"), local("2026-03-05 19:00"), 4.0, 5.0, secondCharger)},
    };
    // addFinishedSession returns 0 on a timeout, so no 0 may be among the ids.
    QVERIFY(!sessions.values().contains(0));

    ReportProfile profile = monthlyProfile();
    profile.setSelectionType(static_cast<ReportProfile::ReportSelectionType>(selectionType));
    // Picks the id that matches the row's selection type.
    profile.setSelectedThingIds({selected == QLatin1String("first charger") ? m_charger->id() : m_familyCar->id()});
    const QUuid id = addProfile(profile).reportProfileId();
    // A null id means the manager refused the profile.
    QVERIFY(!id.isNull());

    QCOMPARE(waitForReply(m_manager->sendReportProfile(id)), ChargingSessionsManager::ChargingSessionsErrorNoError);
    QVERIFY(waitForMails(1));
    QStringList expectedIds;
    for (const QString &name : qAsConst(expectedSessions))
        expectedIds.append(QString::number(sessions.value(name)));
    // The order of the names in the row is the expected order of the ids in the CSV.
    QCOMPARE(mail(0).sessionIds(0), expectedIds);
}

void TestReportDelivery::periodChangedWhileSendingKeepsTheNewCursor()
{
    ReportProfile profile = addProfile(monthlyProfile());
    const QUuid id = profile.reportProfileId();
    const QString cursorKey = QStringLiteral("reportProfiles/%1/scheduleCursor").arg(id.toString(QUuid::WithoutBraces));

    // Changed while the mail of the due month is on its way.
    ReportProfile weekly;
    QString weeklyCursor;
    QObject changing;
    connect(m_mailApi.get(), &MailApiServer::requestReceived, &changing, [&] {
        profile.setReportPeriod(ReportProfile::ReportPeriodWeekly);
        // The update runs inside the request handler, while the monthly job is still waiting for
        // its reply.
        QCOMPARE(m_manager->updateReportProfile(profile, &weekly), ChargingSessionsManager::ChargingSessionsErrorNoError);
        // The cursor is read right after the update, before the delivery records its own.
        weeklyCursor = QSettings(ChargingSessionsSettings().fileName(), QSettings::IniFormat).value(cursorKey).toString();
    });
    QSignalSpy changed(m_manager, &ChargingSessionsManager::reportProfileChanged);
    m_now = local("2026-04-01 10:00");
    QVERIFY(QMetaObject::invokeMethod(m_manager, "checkReportSchedules"));
    QVERIFY(waitForMails(1));
    // Two changes: the weekly update and the recording of the delivery.
    QTRY_COMPARE(changed.count(), 2);

    // Delivered: the month is recorded as sent, and the weekly schedule starts where the change put it.
    QVERIFY(!weeklyCursor.isEmpty());
    // The weekly cursor differs from the end of the month just sent.
    QVERIFY(weeklyCursor != QLatin1String("2026-04-01T00:00:00"));
    const ReportProfile stored = storedProfile(id);
    QCOMPARE(stored.lastAutomaticSentTimestamp(), m_now.toUTC());
    QCOMPARE(stored.reportPeriod(), ReportProfile::ReportPeriodWeekly);
    // Delivery kept the next send time that the weekly update set.
    QCOMPARE(stored.nextAutomaticSendTimestamp(), weekly.nextAutomaticSendTimestamp());
    // The delivery left the stored cursor at the weekly value.
    QCOMPARE(QSettings(ChargingSessionsSettings().fileName(), QSettings::IniFormat).value(cursorKey).toString(), weeklyCursor);
}

void TestReportDelivery::overdueReportIsSentAfterRestart()
{
    const uint march = addFinishedSession(m_familyCar, local("2026-03-20 08:00"), local("2026-03-20 09:00"), 1.0, 2.0);
    QVERIFY(march);
    const QUuid id = addProfile(monthlyProfile()).reportProfileId();

    // Down over the first of April: the start-up check sends March on its own.
    m_now = local("2026-04-02 08:00");
    // No checkReportSchedules call is made: the new manager's start-up alone must send the overdue
    // report.
    m_manager = createManager();
    QVERIFY(waitForMails(1));
    QCOMPARE(mail(0).text, QStringLiteral("New charging session report available!\n2026-03-01T00:00:00 - 2026-04-01T00:00:00"));
    QCOMPARE(mail(0).sessionIds(0), QStringList {QString::number(march)});
    // Polled, because the timestamp is stored after the mail has been spooled.
    QTRY_COMPARE(storedProfile(id).lastAutomaticSentTimestamp(), m_now.toUTC());
}

void TestReportDelivery::pendingRetryGoesWithItsProfile_data()
{
    QTest::addColumn<QString>("change");
    // True changes the profile inside the request handler, before the failure is seen; false
    // changes it after the retry has been scheduled.
    QTest::addColumn<bool>("whileSending");
    QTest::newRow("disabled after the failure") << "disable" << false;
    QTest::newRow("disabled while sending") << "disable" << true;
    QTest::newRow("removed while sending") << "remove" << true;
}

void TestReportDelivery::pendingRetryGoesWithItsProfile()
{
    QFETCH(QString, change);
    QFETCH(bool, whileSending);
    ReportProfile profile = addProfile(monthlyProfile());
    const QUuid id = profile.reportProfileId();
    m_mailApi->setFailureStatus(503);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Failed to send report profile")));
    QObject changing;
    if (whileSending) {
        connect(m_mailApi.get(), &MailApiServer::requestReceived, &changing, [&] { QVERIFY(changeProfile(profile, change)); });
        // A profile changed while its mail was on the way must not get a retry.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("will be retried at")));
    } else {
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Automatic report profile .* will be retried at")));
    }

    m_now = local("2026-04-01 10:00");
    QVERIFY(QMetaObject::invokeMethod(m_manager, "checkReportSchedules"));
    QTRY_COMPARE(m_requests->count(), 1);
    if (!whileSending) {
        // The retry is pending at 10:15 before the profile is disabled.
        QTRY_COMPARE(storedProfile(id).nextAutomaticSendTimestamp(), local("2026-04-01 10:15"));
        QVERIFY(changeProfile(profile, change));
    }
    m_mailApi->setFailureStatus(0);
    // Lets any retry that would fire now reach the server.
    QTest::qWait(100);

    // Enabled again, the profile starts with the current period: the retry
    // of the failed one went with the disabling.
    if (change == QLatin1String("disable")) {
        profile.setEnabled(true);
        QCOMPARE(m_manager->updateReportProfile(profile), ChargingSessionsManager::ChargingSessionsErrorNoError);
        // The re-enabled profile is due at the regular 09:45 on the first of next month, not at
        // the old retry time.
        QCOMPARE(storedProfile(id).nextAutomaticSendTimestamp(), local("2026-05-01 09:45"));
    }
    // The old retry time: nothing may be sent now.
    m_now = local("2026-04-01 10:15");
    QVERIFY(QMetaObject::invokeMethod(m_manager, "checkReportSchedules"));
    QTest::qWait(100);
    // Still only the failed request: the retry went with the profile.
    QCOMPARE(m_requests->count(), 1);
}

int main(int argc, char *argv[])
{
    // The zone is set and applied with tzset() before Qt starts, so local() and every local time
    // in the tests use it.
    qputenv("TZ", "Europe/Berlin");
    tzset();
    QCoreApplication app(argc, argv);
    TestReportDelivery test;
    // Command-line arguments select the test functions and rows.
    return QTest::qExec(&test, argc, argv);
}

#include "testreportdelivery.moc"
