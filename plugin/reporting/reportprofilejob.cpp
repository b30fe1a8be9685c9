/*
 * Produces one report for a profile as a chain of asynchronous steps. start() checks the reply
 * and, for an automatic job, asks whether the job is stale. It then asks the database for
 * sessions, and a CSV file is written on a worker thread. The file is mailed, and at the end the
 * file and its directory are removed. Every step that can fail ends through finishJob(), which
 * finishes the reply, releases the queue and schedules deletion. If the reply's listeners deleted
 * the job, finishJob() does none of the last two.
 */
#include "reportprofilejob.h"

#include "chargingsessionsdatabase.h"
#include "chargingsessionslogging.h"
#include "fetchdatareply.h"
#include "mailclient.h"
#include "reportscheduler.h"
#include "reportstorage.h"

#include <QDir>
#include <QFutureWatcher>
#include <QNetworkReply>

ReportProfileJob::ReportProfileJob(const ReportProfile &profile, const ReportRange &range, ProcessReply *reply,
                                   const ReportServices &services, QObject *parent)
    : ReportJob(reply, services, parent)
    , m_profile(profile)
    , m_range(range)
{
}

void ReportProfileJob::setAutomatic(ReportScheduler *scheduler, const QDateTime &cursorAtStart)
{
    // Only automatic jobs ask the scheduler whether they are stale, and only they record a
    // delivery.
    m_automatic = true;
    m_scheduler = scheduler;
    m_cursorAtStart = cursorAtStart;
}

ReportProfile ReportProfileJob::profile() const
{
    return m_profile;
}

ReportRange ReportProfileJob::range() const
{
    return m_range;
}

bool ReportProfileJob::automatic() const
{
    return m_automatic;
}

QDateTime ReportProfileJob::cursorAtStart() const
{
    return m_cursorAtStart;
}

void ReportProfileJob::start()
{
    // Nobody waits for a report whose reply is gone.
    if (!reply())
        return finishJob(ChargingSessionsManager::ChargingSessionsErrorNoError);
    // A scheduler that is already gone counts as stale, so nothing is mailed on a cursor that
    // nobody will update.
    if (m_automatic && (!m_scheduler || m_scheduler->isObsolete(*this))) {
        qCDebug(dcChargingSessions()) << "Dropping the obsolete automatic report of profile" << profileIdText();
        finishJob(ChargingSessionsManager::ChargingSessionsErrorNoError);
        return;
    }

    const bool selectsAll = m_profile.selectionType() == ReportProfile::ReportSelectionTypeAll;
    // An empty list stands for "all things", so the selected ids are ignored when everything is
    // reported.
    const QList<ThingId> thingIds = selectsAll ? QList<ThingId>() : m_profile.selectedThingIds();
    // With a car selection byCharger is false, and the ids are matched as cars.
    const bool byCharger = m_profile.selectionType() == ReportProfile::ReportSelectionTypeChargers;

    // The range runs from from up to to, with to not included, as ReportRange sets out.
    FetchDataReply *fetchReply = database()->fetchReportSessions(thingIds, byCharger, m_range.from, m_range.to);
    connect(fetchReply, &FetchDataReply::finished, this, [this, fetchReply] {
        onSessionsFetched(fetchReply);
    });
}

void ReportProfileJob::onSessionsFetched(FetchDataReply *fetchReply)
{
    if (fetchReply->error() != ChargingSessionsManager::ChargingSessionsErrorNoError) {
        finishJob(fetchReply->error());
        return;
    }

    // An empty path means the job directory could not be created; nothing has been written yet, so
    // there is nothing to remove.
    const QString jobDirectory = ReportStorage::createJobDirectory(ReportStorage::profileJobKind);
    if (jobDirectory.isEmpty()) {
        finishJob(ChargingSessionsManager::ChargingSessionsErrorInternalError);
        return;
    }

    // The file name contains the profile id, so two profiles cannot collide even if their
    // directories shared a parent.
    const QString path = QDir(jobDirectory).filePath(QStringLiteral("charging-sessions-%1.csv").arg(profileIdText()));
    QFutureWatcher<bool> *watcher = startCsvWrite(path, fetchReply->sessions());
    connect(watcher, &QFutureWatcher<bool>::finished, this, [this, path, watcher] {
        // deleteLater keeps the watcher alive while result() is read below.
        watcher->deleteLater();
        onCsvWritten(path, watcher->result());
    });
}

void ReportProfileJob::onCsvWritten(const QString &path, bool written)
{
    if (!written) {
        removeReportFile(path);
        finishJob(ChargingSessionsManager::ChargingSessionsErrorInternalError);
        return;
    }

    const QString name = m_profile.name();
    // An empty name gives the plain subject. A profile named Fleet gives the base subject followed
    // by " - Fleet".
    const QString subject = name.isEmpty() ? ReportMail::subject : QStringLiteral("%1 - %2").arg(ReportMail::subject, name);
    // The body ends with the ISO bounds of the range, for example from the 1st of one month to the
    // 1st of the next.
    const QString text = QStringLiteral("%1\n%2 - %3").arg(ReportMail::text, m_range.from.toString(Qt::ISODate),
                                                          m_range.to.toString(Qt::ISODate));
    QNetworkReply *networkReply = mailClient()->sendEmail(m_profile.reporterName(), m_profile.recipientEmails(),
                                                          subject, text, { path });
    // A null reply means nothing was sent, so the file is removed and no network finish will
    // arrive.
    if (!networkReply) {
        qCWarning(dcChargingSessions()) << "Failed to send report profile" << profileIdText()
                                        << "The mail could not be posted.";
        removeReportFile(path);
        finishJob(ChargingSessionsManager::ChargingSessionsErrorSendEmailFailed);
        return;
    }
    connect(networkReply, &QNetworkReply::finished, this, [this, path, networkReply] {
        onMailFinished(path, networkReply);
    });
}

void ReportProfileJob::onMailFinished(const QString &path, QNetworkReply *networkReply)
{
    ChargingSessionsManager::ChargingSessionsError result = ChargingSessionsManager::ChargingSessionsErrorNoError;
    if (networkReply->error() != QNetworkReply::NoError) {
        qCWarning(dcChargingSessions()) << "Failed to send report profile" << profileIdText() << networkReply->errorString();
        result = ChargingSessionsManager::ChargingSessionsErrorSendEmailFailed;
    } else if (m_automatic && m_scheduler) {
        // The scheduler records the delivery before finishJob() finishes the reply, so listeners
        // already see the moved cursor.
        m_scheduler->recordAutomaticDelivery(*this);
    }

    // The job may be gone once its reply has finished.
    const QString file = path;
    // deleteLater rather than delete, because the reply is still emitting finished().
    networkReply->deleteLater();
    finishJob(result);
    // removeReportFile is static, and file is a local copy, so this line runs safely even after
    // the job has been deleted.
    removeReportFile(file);
}

QString ReportProfileJob::profileIdText() const
{
    return m_profile.reportProfileId().toString(QUuid::WithoutBraces);
}

// Every outcome ends the same way: the reply first, so that its listeners run
// before the queue starts the next job.
void ReportProfileJob::finishJob(ChargingSessionsManager::ChargingSessionsError error)
{
    // A false result means a listener deleted this job; release() and deleteLater() must not touch
    // it then.
    if (!finishReply(error))
        return;
    release();
    deleteLater();
}
