/*
 * Runs report jobs one at a time. A sendReport() job starts at once when nothing holds the queue,
 * while a profile job always passes through the queue, where waiting legacy jobs are taken first.
 * A job holds the queue from run() until it emits released or is destroyed, and the next pick
 * happens on a later event-loop turn.
 */
#include "reportqueue.h"

#include "reportjob.h"

#include <QTimer>

ReportQueue::ReportQueue(QObject *parent)
    : QObject(parent)
{
}

bool ReportQueue::reportBusy() const
{
    return m_runningJob;
}

void ReportQueue::queueLegacyReport(ReportJob *job)
{
    job->setParent(this);
    if (reportBusy()) {
        m_legacyReportQueue.enqueue(job);
        return;
    }
    run(job);
}

void ReportQueue::queueProfileReport(ReportJob *job)
{
    job->setParent(this);
    m_profileReportQueue.enqueue(job);
    processReportQueue();
}

void ReportQueue::processReportQueue()
{
    if (reportBusy())
        return;
    if (!m_legacyReportQueue.isEmpty())
        run(m_legacyReportQueue.dequeue());
    else if (!m_profileReportQueue.isEmpty())
        run(m_profileReportQueue.dequeue());
}

void ReportQueue::postProcessReportQueue()
{
    // Posted rather than called, so the listeners of the reply that just
    // finished run before the next job starts.
    QTimer::singleShot(0, this, &ReportQueue::processReportQueue);
}

void ReportQueue::run(ReportJob *job)
{
    m_runningJob = job;
    // Two connections cover both endings: a job that releases the queue and one that is deleted
    // without releasing it.
    connect(job, &ReportJob::released, this, [this, job] { onJobReleased(job); });
    connect(job, &QObject::destroyed, this, [this, job] { onJobReleased(job); });
    job->start();
}

void ReportQueue::onJobReleased(QObject *job)
{
    // Both signals can arrive for the same job, so the second one finds another job or none
    // recorded here and does nothing.
    if (m_runningJob != job)
        return;
    m_runningJob = nullptr;
    postProcessReportQueue();
}
