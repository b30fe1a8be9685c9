#ifndef REPORTQUEUE_H
#define REPORTQUEUE_H

#include <QObject>
#include <QQueue>

class ReportJob;

// Runs report jobs one at a time. Reports that sendReport() asks for wait in
// a queue of their own and go before the reports of profiles; a job holds
// the queue until it releases it, and the next one starts on the following
// turn of the event loop, after the listeners of the last reply have run.
// Jobs are the queue's children, so none outlives the services it works
// with; one that has run deletes itself.
class ReportQueue : public QObject
{
    Q_OBJECT
public:
    explicit ReportQueue(QObject *parent = nullptr);

    // True while a job of either kind holds the queue.
    bool reportBusy() const;

    // A sendReport() job: it runs now when nothing runs, else it waits.
    void queueLegacyReport(ReportJob *job);
    // A profile's job: it waits behind every job queued before it.
    void queueProfileReport(ReportJob *job);

private:
    void processReportQueue();
    void postProcessReportQueue();
    void run(ReportJob *job);
    void onJobReleased(QObject *job);

    QQueue<ReportJob *> m_legacyReportQueue;
    QQueue<ReportJob *> m_profileReportQueue;
    // Only compared, never followed: the job may be gone when its release is seen.
    QObject *m_runningJob = nullptr;
};

#endif // REPORTQUEUE_H
