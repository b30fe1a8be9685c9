/*
 * Runs one report request from start to mail. start() checks the configuration and the car ids,
 * creates a job directory, takes the report queue and starts one database fetch per requested car,
 * or a single fetch when no car was named. Each finished fetch starts a CSV write, and each
 * successful write adds its file to m_attachments; the mail goes out only once m_fetchJobs and
 * m_writeJobs are both empty. m_finished marks a job that has already given its result, so fetches
 * and writes that come back later only delete their files. The object deletes itself through
 * deleteWhenIdle once the queue is released and nothing is pending.
 */
#include "legacyreportjob.h"

#include "chargingsessionsdatabase.h"
#include "chargingsessionslogging.h"
#include "fetchdatareply.h"
#include "mailclient.h"
#include "reportstorage.h"

#include <thingmanager.h>

#include <QDateTime>
#include <QDir>
#include <QFutureWatcher>
#include <QNetworkReply>

namespace {

// A car's name is the user's: a "/" or "\\" would point into a directory
// that does not exist, and a quote or a line break would end up inside the
// attachment's Content-Disposition filename. They go like spaces do.
bool breaksFileName(QChar character)
{
    return character.isSpace() || character.category() == QChar::Other_Control
            || character == QLatin1Char('/') || character == QLatin1Char('\\') || character == QLatin1Char('"');
}

// Each file name needs the car's name and a short id, because two cars with the same name, or with
// names that differ only in replaced characters, would otherwise share a file.
QString carReportFileName(const QString &requestTime, Thing *car)
{
    QString carName = car->name();
    // Characters are replaced in place, so the length stays the same: "Car A/B" becomes "Car-A-B".
    for (QChar &character : carName) {
        if (breaksFileName(character))
            character = QLatin1Char('-');
    }
    // Skips the first character of the id's text and keeps the next eight.
    const QString shortId = car->id().toString().mid(1, 8);
    return QStringLiteral("charging-sessions-report-%1-%2-%3.csv").arg(requestTime, carName, shortId);
}

}

LegacyReportJob::LegacyReportJob(const QList<ThingId> &carThingIds, const ChargingSessionsConfiguration &configuration,
                                 ThingManager *thingManager, ProcessReply *reply, const ReportServices &services,
                                 QObject *parent)
    : ReportJob(reply, services, parent)
    , m_carThingIds(carThingIds)
    , m_configuration(configuration)
    , m_thingManager(thingManager)
{
}

void LegacyReportJob::start()
{
    if (m_carThingIds.isEmpty())
        qCDebug(dcChargingSessions()) << "Request to send report for all configured cars";
    else
        qCDebug(dcChargingSessions()) << "Request to send report for following car IDs" << m_carThingIds;
    // Read again in onMailFinished to log how long the whole request took.
    m_startTimestamp = QDateTime::currentMSecsSinceEpoch();

    // The request is rejected before takeQueue, so m_holdsQueue is still false and finishJob
    // releases the queue at once.
    if (!m_configuration.isComplete()) {
        qCWarning(dcChargingSessions()) << "Cannot send report. The configuration is incomplete" << m_configuration;
        finishJob(ChargingSessionsManager::ChargingSessionsErrorConfigurationIncomplete);
        return;
    }

    QList<Thing *> requestedCars;
    if (!findRequestedCars(&requestedCars)) {
        finishJob(ChargingSessionsManager::ChargingSessionsErrorUnknownCarThingId);
        return;
    }

    // An empty path means the directory could not be created.
    const QString jobDirectory = ReportStorage::createJobDirectory(ReportStorage::legacyJobKind);
    if (jobDirectory.isEmpty()) {
        finishJob(ChargingSessionsManager::ChargingSessionsErrorInternalError);
        return;
    }
    qCDebug(dcChargingSessions()) << "Report storage dir created in" << jobDirectory;
    // Called only after every rejection check has passed, so a job that holds the queue always has
    // a directory and cars to report.
    takeQueue();

    // Computed once, so every file of this request carries the same 14-digit time.
    const QString requestTime = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddhhmmss"));
    const QDir directory(jobDirectory);
    // This happens only when no ids were given; an unknown id has already ended the job in
    // findRequestedCars.
    if (requestedCars.isEmpty()) {
        fetchSessions(ThingId(), directory.filePath(QStringLiteral("charging-sessions-report-%1.csv").arg(requestTime)));
        return;
    }
    for (Thing *car : qAsConst(requestedCars)) {
        qCDebug(dcChargingSessions()) << "Start generating report for" << car;
        fetchSessions(car->id(), directory.filePath(carReportFileName(requestTime, car)));
    }
}

bool LegacyReportJob::findRequestedCars(QList<Thing *> *requestedCars)
{
    // Only configured things with the electricvehicle interface count, so the id of a configured
    // thing that is not a car is rejected as well.
    const Things cars = m_thingManager->configuredThings().filterByInterface(QStringLiteral("electricvehicle"));
    // With no ids the loop does not run and the method returns true with an empty list, which
    // start() treats as "all sessions".
    for (const ThingId &carThingId : qAsConst(m_carThingIds)) {
        Thing *car = cars.findById(carThingId);
        if (!car) {
            qCWarning(dcChargingSessions()) << "Cannot send report. There is no car configured with the given thing ID" << carThingId;
            return false;
        }
        // A car named twice would have its file written twice, and the second write fail.
        if (!requestedCars->contains(car))
            requestedCars->append(car);
    }
    return true;
}

// From here on no other report runs until this job's reply is gone.
void LegacyReportJob::takeQueue()
{
    m_holdsQueue = true;
    // Without a reply there is nothing to wait for; finishJob then releases the queue itself
    // because reply() is null.
    if (!reply())
        return;
    // The queue is released only here, when the reply goes away. Fetches and writes that are still
    // pending keep the object alive through deleteWhenIdle.
    connect(reply(), &QObject::destroyed, this, [this] {
        release();
        deleteWhenIdle();
    });
}

void LegacyReportJob::fetchSessions(const ThingId &carThingId, const QString &path)
{
    // The reply is kept in m_fetchJobs so that onCsvWritten and deleteWhenIdle can tell whether
    // any query is still outstanding.
    FetchDataReply *fetchReply = database()->fetchCarSessions(carThingId);
    m_fetchJobs.append(fetchReply);
    connect(fetchReply, &FetchDataReply::finished, this, [this, fetchReply, path] {
        onSessionsFetched(fetchReply, path);
    });
}

void LegacyReportJob::onSessionsFetched(FetchDataReply *fetchReply, const QString &path)
{
    // Removed before the m_finished check, so that deleteWhenIdle sees one fewer pending fetch.
    m_fetchJobs.removeAll(fetchReply);
    if (m_finished) {
        removeReportFile(path);
        deleteWhenIdle();
        return;
    }

    // A failed query leaves no sessions: the report then has the header only.
    QFutureWatcher<bool> *watcher = startCsvWrite(path, fetchReply->sessions());
    // Counted as pending until onCsvWritten runs, which keeps the mail from going out while this
    // file is still being written.
    m_writeJobs.append(watcher);
    connect(watcher, &QFutureWatcher<bool>::finished, this, [this, watcher, path] {
        onCsvWritten(watcher, path, watcher->result());
    });
}

void LegacyReportJob::onCsvWritten(QFutureWatcher<bool> *watcher, const QString &path, bool written)
{
    // deleteLater because this runs inside the watcher's own finished signal.
    watcher->deleteLater();
    m_writeJobs.removeAll(watcher);
    // A write of a job that already failed: its file goes with nothing.
    if (m_finished) {
        removeReportFile(path);
        deleteWhenIdle();
        return;
    }

    // One failed write ends the job and deletes every file written so far, so no mail is ever sent
    // with only part of the report.
    if (!written) {
        discardAttachments();
        removeReportFile(path);
        finishJob(ChargingSessionsManager::ChargingSessionsErrorInternalError);
        return;
    }

    m_attachments.append(path);
    // With two cars, the first write to finish still sees the second car's fetch or write pending
    // and returns here; the last write finds both lists empty and sends the mail.
    if (!m_fetchJobs.isEmpty() || !m_writeJobs.isEmpty()) {
        qCDebug(dcChargingSessions()) << "Successfully written " << path << ". There are jobs to do. Fetch data jobs:"
                                      << m_fetchJobs.count() << " Write data jobs: " << m_writeJobs.count();
        return;
    }
    qCDebug(dcChargingSessions()) << "Successfully written " << path << ". This was the last write job. Continue with sending email ...";
    sendReportMail();
}

void LegacyReportJob::sendReportMail()
{
    QNetworkReply *networkReply = mailClient()->sendEmail(m_configuration.reporterName(), m_configuration.recipientEmails(),
                                                          ReportMail::subject, ReportMail::text, m_attachments);
    // A null reply means the request could not be posted at all; nothing will finish later, so the
    // job ends here.
    if (!networkReply) {
        qCWarning(dcChargingSessions()) << "Failed to send mail. The mail could not be posted.";
        discardAttachments();
        finishJob(ChargingSessionsManager::ChargingSessionsErrorSendEmailFailed);
        return;
    }
    connect(networkReply, &QNetworkReply::finished, this, [this, networkReply] {
        // Deleted later, because onMailFinished still reads the reply during this call.
        networkReply->deleteLater();
        onMailFinished(networkReply);
    });
}

void LegacyReportJob::onMailFinished(QNetworkReply *networkReply)
{
    ChargingSessionsManager::ChargingSessionsError result = ChargingSessionsManager::ChargingSessionsErrorNoError;
    // An aborted request (timed out) has no body to read.
    const QByteArray body = networkReply->isOpen() ? networkReply->readAll() : QByteArray();
    if (networkReply->error() == QNetworkReply::NoError) {
        qCDebug(dcChargingSessions()) << "Sent email successfully" << networkReply->error() << networkReply->errorString() << body;
    } else {
        qCWarning(dcChargingSessions()) << "Failed to send mail. Reply finished with error" << networkReply->error()
                                        << networkReply->errorString() << body;
        result = ChargingSessionsManager::ChargingSessionsErrorSendEmailFailed;
    }

    qCDebug(dcChargingSessions()) << "Send report process finished after"
                                  << QDateTime::currentMSecsSinceEpoch() - m_startTimestamp << "ms.";
    // The CSV files are removed whether the mail succeeded or failed.
    discardAttachments();
    finishJob(result);
}

void LegacyReportJob::discardAttachments()
{
    for (const QString &attachment : qAsConst(m_attachments))
        removeReportFile(attachment);
    m_attachments.clear();
}

void LegacyReportJob::finishJob(ChargingSessionsManager::ChargingSessionsError error)
{
    // Set first, so that any fetch or write that comes back after this point only removes its
    // file.
    m_finished = true;
    if (!finishReply(error))
        return;
    // A request rejected before it took the queue, or a job whose reply is
    // gone already, lets the queue go on at once.
    if (!m_holdsQueue || !reply())
        release();
    // A job that holds the queue and still has its reply is not released here; takeQueue's
    // destroyed handler releases it and calls this again.
    deleteWhenIdle();
}

void LegacyReportJob::deleteWhenIdle()
{
    // Called from every callback, so whichever of them comes last after the release deletes the
    // object.
    if (isReleased() && m_fetchJobs.isEmpty() && m_writeJobs.isEmpty())
        deleteLater();
}
