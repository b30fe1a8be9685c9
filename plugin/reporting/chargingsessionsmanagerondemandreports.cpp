// The on-demand reports of ChargingSessionsManager: all sessions of some or
// all cars to the configured recipients, and the intermediate report of a
// profile. Both share the one-report-at-a-time queue.

#include "chargingsessionsmanager.h"

#include "chargingsessionsdatabase.h"
#include "chargingsessionslogging.h"
#include "fetchdatareply.h"
#include "mailclient.h"
#include "processreply.h"
#include "reportperiods.h"
#include "reportstorage.h"

#include <thingmanager.h>

#include <QDir>
#include <QFutureWatcher>
#include <QNetworkReply>

namespace {

// A car's name is the user's: a "/" or "\\" would point into a directory
// that does not exist, and a quote or a line break would end up inside the
// attachment's Content-Disposition filename. They go like spaces do.
bool breaksFileName(QChar character)
{
    // isSpace covers line breaks and tabs; Other_Control adds the remaining control characters.
    return character.isSpace() || character.category() == QChar::Other_Control
            || character == QLatin1Char('/') || character == QLatin1Char('\\') || character == QLatin1Char('"');
}

// Joins the request time, the car's name with each breaking character replaced by '-', and a short
// id. For a request time T and a car "My Car" whose id text begins "{1a2b3c4d", this gives
// charging-sessions-report-T-My-Car-1a2b3c4d.csv.
QString carReportFileName(const QString &requestTime, Thing *car)
{
    QString carName = car->name();
    for (QChar &character : carName) {
        if (breaksFileName(character))
            character = QLatin1Char('-');
    }
    // Skips the id text's first character and keeps the next eight, so two cars with the same name
    // get different files as long as those characters differ.
    const QString shortId = car->id().toString().mid(1, 8);
    return QStringLiteral("charging-sessions-report-%1-%2-%3.csv").arg(requestTime, carName, shortId);
}

}

// One report at a time: a call made while a profile report or another legacy report is running is
// queued with a reply of its own, which replayLegacyReport finishes later. m_runningFromQueue lets
// the replay's own call past this check.
ProcessReply *ChargingSessionsManager::sendReport(const QList<ThingId> &carThingIds)
{
    if (!m_runningFromQueue && (m_reportBusy || m_currentLegacyReply)) {
        ProcessReply *reply = createReply();
        queueLegacyReport(carThingIds, reply);
        return reply;
    }
    return startLegacyReport(carThingIds);
}

void ChargingSessionsManager::queueLegacyReport(const QList<ThingId> &carThingIds, ProcessReply *reply)
{
    LegacyReportRequest request;
    request.carThingIds = carThingIds;
    // The configuration is captured at queue time, so a queued report goes to the recipients that
    // were set when it was asked for, even if SetConfiguration changes them before it runs.
    request.configuration = m_configuration;
    request.reply = reply;
    m_legacyReportQueue.enqueue(request);
}

ProcessReply *ChargingSessionsManager::startLegacyReport(const QList<ThingId> &carThingIds)
{
    const ChargingSessionsConfiguration configuration = m_runningFromQueue ? m_queuedConfiguration : m_configuration;
    if (carThingIds.isEmpty())
        qCDebug(dcChargingSessions()) << "Request to send report for all configured cars";
    else
        qCDebug(dcChargingSessions()) << "Request to send report for following car IDs" << carThingIds;

    // The job lists of an earlier run are dropped here. Results still arriving from that run fail
    // isRunningLegacyJob, and only their files get removed.
    m_legacyFetchJobs.clear();
    m_legacyWriteJobs.clear();
    // Each exit below either finishes this reply or hands it to the fetch, write and mail chain,
    // which finishes it.
    ProcessReply *reply = createReply();

    if (!configuration.isComplete()) {
        qCWarning(dcChargingSessions()) << "Cannot send report. The configuration is incomplete" << configuration;
        reply->finish(ChargingSessionsErrorConfigurationIncomplete);
        return reply;
    }
    m_legacyReporterName = configuration.reporterName();
    m_legacyRecipients = configuration.recipientEmails();
    m_legacyAttachments.clear();

    // Only configured things with the electricvehicle interface count as cars. One unknown id
    // fails the whole request before any directory or file is made.
    const Things cars = m_thingManager->configuredThings().filterByInterface(QStringLiteral("electricvehicle"));
    QList<Thing *> requestedCars;
    for (const ThingId &carThingId : carThingIds) {
        Thing *car = cars.findById(carThingId);
        if (!car) {
            qCWarning(dcChargingSessions()) << "Cannot send report. There is no car configured with the given thing ID" << carThingId;
            reply->finish(ChargingSessionsErrorUnknownCarThingId);
            return reply;
        }
        // A car named twice would have its file written twice, and the second write fail.
        if (!requestedCars.contains(car))
            requestedCars.append(car);
    }

    // All files of this request go into one fresh job directory; an empty path means the directory
    // could not be made.
    const QString jobDirectory = ReportStorage::createJobDirectory(QStringLiteral("legacy-jobs"));
    if (jobDirectory.isEmpty()) {
        reply->finish(ChargingSessionsErrorInternalError);
        return reply;
    }
    qCDebug(dcChargingSessions()) << "Report storage dir created in" << jobDirectory;

    m_currentLegacyReply = reply;
    // While m_currentLegacyReply is set, sendReport queues new calls. The reply's destruction, not
    // its finish, clears the pointer and starts the next queued report.
    connect(reply, &QObject::destroyed, this, [this] {
        m_currentLegacyReply = nullptr;
        processReportQueue();
    });

    const QString requestTime = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddhhmmss"));
    const QDir directory(jobDirectory);
    // With no ids, a single fetch runs with a null ThingId into one file named only by the request
    // time. That fetch is not added to m_legacyFetchJobs.
    if (requestedCars.isEmpty()) {
        const QString path = directory.filePath(QStringLiteral("charging-sessions-report-%1.csv").arg(requestTime));
        fetchLegacySessions(reply, ThingId(), path);
        return reply;
    }

    for (Thing *car : qAsConst(requestedCars)) {
        qCDebug(dcChargingSessions()) << "Start generating report for" << car;
        // All fetches start at once and each is tracked until its result arrives, so the last
        // finished write can tell that it was the last.
        m_legacyFetchJobs.append(fetchLegacySessions(reply, car->id(), directory.filePath(carReportFileName(requestTime, car))));
    }
    return reply;
}

FetchDataReply *ChargingSessionsManager::fetchLegacySessions(ProcessReply *jobReply, const ThingId &carThingId, const QString &path)
{
    FetchDataReply *fetchReply = m_database->fetchCarSessions(carThingId);
    // Guarded: once this job has finished and its reply is gone, a later
    // job's reply may be made at the same address, and this result must not
    // be taken for that job's.
    const QPointer<ProcessReply> guardedReply = jobReply;
    connect(fetchReply, &FetchDataReply::finished, this, [this, guardedReply, fetchReply, path] {
        onLegacySessionsFetched(guardedReply, fetchReply, path);
    });
    return fetchReply;
}

bool ChargingSessionsManager::isRunningLegacyJob(ProcessReply *jobReply) const
{
    // A result belongs to the running job only if its reply still exists (a guarded pointer is
    // null once the reply is gone), is the current reply, and has not finished, for example
    // because another car's write failed.
    return jobReply && m_currentLegacyReply == jobReply && !jobReply->isFinished();
}

void ChargingSessionsManager::onLegacySessionsFetched(const QPointer<ProcessReply> &jobReply, FetchDataReply *fetchReply, const QString &path)
{
    // The fetch is removed before anything else, so the job counts stay right even when this
    // result is discarded.
    m_legacyFetchJobs.removeAll(fetchReply);
    if (!isRunningLegacyJob(jobReply)) {
        removeReportFile(path);
        return;
    }

    // A failed query leaves no sessions: the report then has the header only.
    QFutureWatcher<bool> *watcher = startCsvWrite(path, fetchReply->sessions());
    // The write is added in the same event-loop turn in which its fetch was removed, so no
    // completed write can see both lists empty while this file is still pending.
    m_legacyWriteJobs.append(watcher);
    const QPointer<ProcessReply> guardedReply = jobReply;
    connect(watcher, &QFutureWatcher<bool>::finished, this, [this, guardedReply, watcher, path] {
        onLegacyCsvWritten(guardedReply, watcher, path, watcher->result());
    });
}

void ChargingSessionsManager::onLegacyCsvWritten(ProcessReply *jobReply, QFutureWatcher<bool> *watcher, const QString &path, bool written)
{
    // deleteLater, because the watcher is still emitting finished when this runs.
    watcher->deleteLater();
    m_legacyWriteJobs.removeAll(watcher);
    // A write of a job that already failed: its file goes with nothing.
    if (!isRunningLegacyJob(jobReply)) {
        removeReportFile(path);
        return;
    }

    // One failed write fails the whole job. The files already written are deleted and the reply
    // finishes, so later results of the same job see it finished and remove only their own files.
    if (!written) {
        discardLegacyAttachments();
        removeReportFile(path);
        jobReply->finish(ChargingSessionsErrorInternalError);
        return;
    }

    m_legacyAttachments.append(path);
    // The mail is sent only after the last fetch and the last write; with three cars, the first
    // two completed writes return here.
    if (!m_legacyFetchJobs.isEmpty() || !m_legacyWriteJobs.isEmpty()) {
        qCDebug(dcChargingSessions()) << "Successfully written " << path << ". There are jobs to do. Fetch data jobs:"
                                      << m_legacyFetchJobs.count() << " Write data jobs: " << m_legacyWriteJobs.count();
        return;
    }
    qCDebug(dcChargingSessions()) << "Successfully written " << path << ". This was the last write job. Continue with sending email ...";
    sendLegacyReportMail(jobReply);
}

void ChargingSessionsManager::sendLegacyReportMail(ProcessReply *jobReply)
{
    // The attachments are listed in the order their writes completed, not in the order the cars
    // were requested.
    QNetworkReply *networkReply = m_mailClient->sendEmail(m_legacyReporterName, m_legacyRecipients, ReportMail::subject,
                                                          ReportMail::text, m_legacyAttachments);
    if (!networkReply) {
        qCWarning(dcChargingSessions()) << "Failed to send mail. The mail could not be posted.";
        discardLegacyAttachments();
        jobReply->finish(ChargingSessionsErrorSendEmailFailed);
        return;
    }
    QPointer<ProcessReply> guardedReply = jobReply;
    connect(networkReply, &QNetworkReply::finished, this, [this, guardedReply, networkReply] {
        // The reply is still emitting finished, so it is deleted later; onLegacyMailFinished reads
        // it before then.
        networkReply->deleteLater();
        onLegacyMailFinished(guardedReply, networkReply);
    });
}

void ChargingSessionsManager::onLegacyMailFinished(ProcessReply *jobReply, QNetworkReply *networkReply)
{
    ChargingSessionsError result = ChargingSessionsErrorNoError;
    // An aborted request (timed out) has no body to read.
    const QByteArray body = networkReply->isOpen() ? networkReply->readAll() : QByteArray();
    if (networkReply->error() == QNetworkReply::NoError) {
        qCDebug(dcChargingSessions()) << "Sent email successfully" << networkReply->error() << networkReply->errorString() << body;
    } else {
        qCWarning(dcChargingSessions()) << "Failed to send mail. Reply finished with error" << networkReply->error()
                                        << networkReply->errorString() << body;
        result = ChargingSessionsErrorSendEmailFailed;
    }

    // jobReply is null when the job's reply was destroyed during the send; only the timing log
    // needs it here.
    if (jobReply) {
        qCDebug(dcChargingSessions()) << "Send report process finished after"
                                      << QDateTime::currentMSecsSinceEpoch() - jobReply->startTimestamp() << "ms.";
    }
    // The attachments are deleted whatever the outcome of the mail, and even when the job is no
    // longer running.
    discardLegacyAttachments();
    if (isRunningLegacyJob(jobReply))
        jobReply->finish(result);
}

void ChargingSessionsManager::discardLegacyAttachments()
{
    for (const QString &attachment : qAsConst(m_legacyAttachments))
        removeReportFile(attachment);
    m_legacyAttachments.clear();
}

void ChargingSessionsManager::replayLegacyReport()
{
    // dequeue needs a non-empty queue. Setting m_runningFromQueue around sendReport makes it start
    // at once with the queued configuration instead of queueing the request again.
    const LegacyReportRequest request = m_legacyReportQueue.dequeue();
    m_runningFromQueue = true;
    m_queuedConfiguration = request.configuration;
    ProcessReply *inner = sendReport(request.carThingIds);
    m_runningFromQueue = false;

    // The caller received this reply when the request was queued. The guard turns null if that
    // reply was destroyed in the meantime.
    const QPointer<ProcessReply> outer = request.reply;
    // A request that fails at once, through an incomplete configuration or an unknown car, never
    // sets m_currentLegacyReply or connects its destroyed handler. Nothing would then call
    // processReportQueue, so postProcessReportQueue is called here instead.
    if (inner->isFinished()) {
        if (outer)
            outer->finish(inner->error());
        postProcessReportQueue();
        return;
    }
    // Otherwise the queued reply takes over the running report's error when that report finishes.
    connect(inner, &ProcessReply::finished, this, [outer, inner] {
        if (outer)
            outer->finish(inner->error());
    });
}

ProcessReply *ChargingSessionsManager::sendReportProfile(const QUuid &reportProfileId)
{
    // An unknown id finishes the reply at once, which replyWhenFinished answers synchronously.
    const int index = indexOfReportProfile(reportProfileId);
    if (index < 0) {
        ProcessReply *reply = createReply();
        reply->finish(ChargingSessionsErrorReportProfileNotFound);
        return reply;
    }

    // From 00:00 on the first day of the current period up to now.
    const ReportProfile profile = m_reportProfiles.at(index);
    // The current time comes from m_clock, not straight from QDateTime.
    const QDateTime now = m_clock();
    ReportRange range;
    range.from = initialScheduleCursor(profile, now);
    // The range ends at the moment of this call, so the report covers only the part of the current
    // period that has already passed.
    range.to = now;
    return startProfileReport(profile, range, false);
}
