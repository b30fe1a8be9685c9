// The report pipeline of ChargingSessionsManager: the scheduler, the queue
// that runs one report at a time, and the profile report from query to mail.

#include "chargingsessionsmanager.h"

#include "chargingsessionsdatabase.h"
#include "chargingsessionslogging.h"
#include "csvreportwriter.h"
#include "fetchdatareply.h"
#include "mailclient.h"
#include "processreply.h"
#include "reportperiods.h"
#include "reportstorage.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QNetworkReply>
#include <QTimer>
#include <QtConcurrent>

namespace {

// Schedules are polled once a minute (60000 ms).
constexpr int reportTimerInterval = 60000;
// A failed automatic report is retried after 900 s, which is 15 minutes.
constexpr qint64 automaticRetryDelaySeconds = 900;

}

void ChargingSessionsManager::startReportTimer()
{
    // Each call creates another timer parented to the manager.
    m_reportTimer = new QTimer(this);
    m_reportTimer->setInterval(reportTimerInterval);
    m_reportTimer->setSingleShot(false);
    connect(m_reportTimer, &QTimer::timeout, this, &ChargingSessionsManager::checkReportSchedules);
    m_reportTimer->start();
    // Reports that fell due while the host was down go out as soon as it runs.
    QTimer::singleShot(0, this, &ChargingSessionsManager::checkReportSchedules);
}

void ChargingSessionsManager::checkReportSchedules()
{
    const QDateTime now = m_clock();
    // Iterates a copy, so changes made to m_reportProfiles while reports start do not disturb the
    // loop.
    const ReportProfiles profiles = m_reportProfiles;
    for (const ReportProfile &profile : profiles) {
        const QUuid id = profile.reportProfileId();
        const QDateTime retryAt = m_retryTimestamps.value(id);
        // Skips a profile that is disabled, already running, or still waiting for its retry time.
        if (!profile.enabled() || m_automaticInFlight.contains(id) || (retryAt.isValid() && now < retryAt))
            continue;

        const ReportRange range = reportRange(profile, now);
        // A period is due only when its end lies after the cursor. Once a report succeeds the
        // cursor is set to that range's end, so the same range is not due again until
        // reportRange() returns a later end.
        if (!range.to.isValid() || !(range.to > m_scheduleCursors.value(id)))
            continue;

        qCInfo(dcChargingSessions()) << "Triggering automatic report profile" << id.toString(QUuid::WithoutBraces)
                                     << "for range" << range.from << "to" << range.to;
        // Marked before starting, so the next tick cannot trigger the same profile a second time.
        m_automaticInFlight.insert(id);
        ProcessReply *reply = startProfileReport(profile, range, true);
        connect(reply, &ProcessReply::finished, this, [this, id, reply] {
            onAutomaticReportFinished(id, reply);
        });
    }
}

void ChargingSessionsManager::onAutomaticReportFinished(const QUuid &reportProfileId, ProcessReply *reply)
{
    // The in-flight mark is cleared on every outcome. Success, including an obsolete job dropped
    // with NoError, sets no retry; neither does a profile that was removed or disabled meanwhile.
    m_automaticInFlight.remove(reportProfileId);
    const int index = indexOfReportProfile(reportProfileId);
    if (reply->error() == ChargingSessionsErrorNoError || index < 0 || !m_reportProfiles.at(index).enabled())
        return;

    const QDateTime retryAt = m_clock().addSecs(automaticRetryDelaySeconds);
    m_retryTimestamps.insert(reportProfileId, retryAt);
    qCWarning(dcChargingSessions()) << "Automatic report profile" << reportProfileId.toString(QUuid::WithoutBraces)
                                    << "will be retried at" << retryAt;
    const ReportProfile profile = m_reportProfiles.at(index);
    // Emitted so that listeners pick up the new next send time, which
    // computeNextAutomaticSendTimestamp() derives from the retry timestamp.
    emit reportProfileChanged(profile);
}

ProcessReply *ChargingSessionsManager::createReply()
{
    ProcessReply *reply = new ProcessReply(this);
    // The start time is in milliseconds since the epoch; the reply is parented to the manager.
    reply->setStartTimestamp(QDateTime::currentMSecsSinceEpoch());
    return reply;
}

ProcessReply *ChargingSessionsManager::startProfileReport(const ReportProfile &reportProfile, const ReportRange &range, bool automatic)
{
    ReportProfileJob job;
    job.profile = reportProfile;
    job.range = range;
    job.automatic = automatic;
    job.reply = createReply();
    if (automatic)
        job.cursorAtStart = m_scheduleCursors.value(reportProfile.reportProfileId());
    m_profileReportQueue.enqueue(job);
    ProcessReply *reply = job.reply;
    processReportQueue();
    return reply;
}

void ChargingSessionsManager::processReportQueue()
{
    // One report at a time: nothing starts while a profile job or a legacy reply is running, and
    // queued legacy reports go before profile jobs.
    if (m_reportBusy || m_currentLegacyReply)
        return;

    if (!m_legacyReportQueue.isEmpty()) {
        replayLegacyReport();
        return;
    }
    if (m_profileReportQueue.isEmpty())
        return;

    const ReportProfileJob job = m_profileReportQueue.dequeue();
    // A job without a reply is skipped, and the next step is posted.
    if (!job.reply)
        return postProcessReportQueue();
    if (isObsolete(job)) {
        qCDebug(dcChargingSessions()) << "Dropping the obsolete automatic report of profile"
                                      << job.profile.reportProfileId().toString(QUuid::WithoutBraces);
        // An obsolete job finishes with NoError, so onAutomaticReportFinished() does not schedule
        // a retry for it.
        failReportJob(job.reply, ChargingSessionsErrorNoError);
        return;
    }
    runProfileJob(job);
}

void ChargingSessionsManager::postProcessReportQueue()
{
    // Posted rather than called, so the listeners of the reply that just
    // finished run before the next job starts.
    QTimer::singleShot(0, this, &ChargingSessionsManager::processReportQueue);
}

bool ChargingSessionsManager::isObsolete(const ReportProfileJob &job) const
{
    return job.automatic && !matchesCurrentSchedule(job);
}

// True only while the profile still exists, is enabled, has the same schedule and its cursor has
// not moved since the job was queued. Manual jobs never consult this through isObsolete().
bool ChargingSessionsManager::matchesCurrentSchedule(const ReportProfileJob &job) const
{
    const QUuid id = job.profile.reportProfileId();
    const int index = indexOfReportProfile(id);
    if (index < 0)
        return false;
    const ReportProfile &current = m_reportProfiles.at(index);
    return current.enabled() && current.hasSameSchedule(job.profile)
            && m_scheduleCursors.value(id) == job.cursorAtStart;
}

void ChargingSessionsManager::failReportJob(ProcessReply *reply, ChargingSessionsError error)
{
    // The reply may be null. The busy flag is cleared and the next job is posted in every case.
    if (reply)
        reply->finish(error);
    m_reportBusy = false;
    postProcessReportQueue();
}

void ChargingSessionsManager::runProfileJob(const ReportProfileJob &job)
{
    // Set before the asynchronous fetch and cleared only by failReportJob() or
    // onProfileMailFinished(), which keeps later jobs waiting.
    m_reportBusy = true;
    const ReportProfile &profile = job.profile;
    const bool selectsAll = profile.selectionType() == ReportProfile::ReportSelectionTypeAll;
    // An "All" profile passes an empty id list; byCharger is true only for the chargers selection
    // type.
    const QList<ThingId> thingIds = selectsAll ? QList<ThingId>() : profile.selectedThingIds();
    const bool byCharger = profile.selectionType() == ReportProfile::ReportSelectionTypeChargers;

    FetchDataReply *fetchReply = m_database->fetchReportSessions(thingIds, byCharger, job.range.from, job.range.to);
    connect(fetchReply, &FetchDataReply::finished, this, [this, job, fetchReply] {
        onProfileSessionsFetched(job, fetchReply);
    });
}

void ChargingSessionsManager::onProfileSessionsFetched(const ReportProfileJob &job, FetchDataReply *fetchReply)
{
    if (fetchReply->error() != ChargingSessionsErrorNoError) {
        failReportJob(job.reply, fetchReply->error());
        return;
    }

    // An empty path means the job directory could not be created.
    const QString jobDirectory = ReportStorage::createJobDirectory(QStringLiteral("profile-jobs"));
    if (jobDirectory.isEmpty()) {
        failReportJob(job.reply, ChargingSessionsErrorInternalError);
        return;
    }

    const QString path = QDir(jobDirectory).filePath(QStringLiteral("charging-sessions-%1.csv")
                                                     .arg(job.profile.reportProfileId().toString(QUuid::WithoutBraces)));
    // The CSV is written on a worker thread; the watcher delivers the result back on the manager's
    // thread. deleteLater() defers the deletion, so result() can still be read right after it.
    QFutureWatcher<bool> *watcher = startCsvWrite(path, fetchReply->sessions());
    connect(watcher, &QFutureWatcher<bool>::finished, this, [this, job, path, watcher] {
        watcher->deleteLater();
        onProfileCsvWritten(job, path, watcher->result());
    });
}

QFutureWatcher<bool> *ChargingSessionsManager::startCsvWrite(const QString &path, const QList<Session> &sessions)
{
    QFutureWatcher<bool> *watcher = new QFutureWatcher<bool>(this);
    watcher->setFuture(QtConcurrent::run(&CsvReportWriter::writeCsvReport, path, sessions));
    return watcher;
}

void ChargingSessionsManager::onProfileCsvWritten(const ReportProfileJob &job, const QString &path, bool written)
{
    if (!written) {
        removeReportFile(path);
        failReportJob(job.reply, ChargingSessionsErrorInternalError);
        return;
    }

    const QString name = job.profile.name();
    // The profile name is added to the subject only when it is not empty; the body ends with the
    // report range in ISO form.
    const QString subject = name.isEmpty() ? ReportMail::subject : QStringLiteral("%1 - %2").arg(ReportMail::subject, name);
    const QString text = QStringLiteral("%1\n%2 - %3").arg(ReportMail::text, job.range.from.toString(Qt::ISODate),
                                                          job.range.to.toString(Qt::ISODate));
    QNetworkReply *networkReply = m_mailClient->sendEmail(job.profile.reporterName(), job.profile.recipientEmails(),
                                                          subject, text, { path });
    // A null reply means the mail was never posted, so the file is removed at once.
    if (!networkReply) {
        qCWarning(dcChargingSessions()) << "Failed to send report profile" << job.profile.reportProfileId().toString(QUuid::WithoutBraces)
                                        << "The mail could not be posted.";
        removeReportFile(path);
        failReportJob(job.reply, ChargingSessionsErrorSendEmailFailed);
        return;
    }
    connect(networkReply, &QNetworkReply::finished, this, [this, job, path, networkReply] {
        onProfileMailFinished(job, path, networkReply);
    });
}

void ChargingSessionsManager::onProfileMailFinished(const ReportProfileJob &job, const QString &path, QNetworkReply *networkReply)
{
    ChargingSessionsError result = ChargingSessionsErrorNoError;
    if (networkReply->error() != QNetworkReply::NoError) {
        qCWarning(dcChargingSessions()) << "Failed to send report profile" << job.profile.reportProfileId().toString(QUuid::WithoutBraces)
                                        << networkReply->errorString();
        result = ChargingSessionsErrorSendEmailFailed;
    } else if (job.automatic) {
        recordAutomaticDelivery(job);
    }

    // The reply finishes only after the delivery has been recorded, so its listeners see the
    // updated state. The file is removed whatever the result.
    if (job.reply)
        job.reply->finish(result);
    m_reportBusy = false;
    postProcessReportQueue();
    networkReply->deleteLater();
    removeReportFile(path);
}

void ChargingSessionsManager::recordAutomaticDelivery(const ReportProfileJob &job)
{
    const QUuid id = job.profile.reportProfileId();
    qCInfo(dcChargingSessions()) << "Successfully sent automatic report profile" << id.toString(QUuid::WithoutBraces);
    const int index = indexOfReportProfile(id);
    if (index < 0)
        return;

    // A profile that was edited while its report was made keeps its new schedule.
    if (matchesCurrentSchedule(job))
        m_scheduleCursors.insert(id, job.range.to);
    ReportProfile profile = m_reportProfiles.at(index);
    profile.setLastAutomaticSentTimestamp(m_clock().toUTC());
    m_reportProfiles[index] = profile;
    m_retryTimestamps.remove(id);

    // A failed write is logged, but the in-memory state is kept and still emitted.
    if (!persistReportProfile(profile, m_scheduleCursors.value(id)))
        qCCritical(dcChargingSessions()) << "Failed to persist delivered report profile state" << id.toString(QUuid::WithoutBraces);
    emit reportProfileChanged(profile);
}

void ChargingSessionsManager::removeReportFile(const QString &path)
{
    // The file is removed first, so its job directory can be removed once it is empty.
    QFile::remove(path);
    // rmdir() leaves a directory that still holds something.
    QDir().rmdir(QFileInfo(path).absolutePath());
}
