/*
 * Handles the parts every report job shares: a weak hold on its reply, access to the database and
 * mail client, CSV writing on the global thread pool, and removal of the report file and its
 * directory. A subclass finishes the reply first and releases the queue after. release() emits
 * released() only once, because m_released stays set.
 */
#include "reportjob.h"

#include "csvreportwriter.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QtConcurrent>

ReportJob::ReportJob(ProcessReply *reply, const ReportServices &services, QObject *parent)
    : QObject(parent)
    , m_reply(reply)
    , m_services(services)
{
}

ProcessReply *ReportJob::createReply(QObject *parent)
{
    ProcessReply *reply = new ProcessReply(parent);
    reply->setStartTimestamp(QDateTime::currentMSecsSinceEpoch());
    return reply;
}

ProcessReply *ReportJob::reply() const
{
    return m_reply;
}

ChargingSessionsDatabase *ReportJob::database() const
{
    return m_services.database;
}

MailClient *ReportJob::mailClient() const
{
    return m_services.mailClient;
}

bool ReportJob::finishReply(ChargingSessionsManager::ChargingSessionsError error)
{
    // finish() runs the reply's listeners, and one of them may delete this job. The guarded
    // pointer then reads null, which tells the caller not to touch members any more.
    const QPointer<ReportJob> alive(this);
    if (m_reply)
        m_reply->finish(error);
    return alive;
}

void ReportJob::release()
{
    if (m_released)
        return;
    m_released = true;
    emit released();
}

bool ReportJob::isReleased() const
{
    return m_released;
}

QFutureWatcher<bool> *ReportJob::startCsvWrite(const QString &path, const QList<Session> &sessions)
{
    // The job is the watcher's parent, so at the latest the watcher is deleted with the job.
    QFutureWatcher<bool> *watcher = new QFutureWatcher<bool>(this);
    watcher->setFuture(QtConcurrent::run(&CsvReportWriter::writeCsvReport, path, sessions));
    return watcher;
}

void ReportJob::removeReportFile(const QString &path)
{
    QFile::remove(path);
    // rmdir() leaves a directory that still holds something.
    QDir().rmdir(QFileInfo(path).absolutePath());
}
