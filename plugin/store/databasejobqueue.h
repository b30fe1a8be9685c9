#ifndef DATABASEJOBQUEUE_H
#define DATABASEJOBQUEUE_H

#include <QDateTime>
#include <QElapsedTimer>
#include <QFutureWatcher>
#include <QHash>
#include <QObject>
#include <QQueue>
#include <QSqlQuery>
#include <QTimer>

class DatabaseJob;

// The session store's statements, run on a pool thread strictly one at a
// time in FIFO order, each job's outcome handed back on the owner thread
// before the next job starts. The owner of the queue may be deleted from a
// job's completion; the queue then stops where it is, and the owner's
// destructor drains what is left.
// A statement refused because another process holds the file waits at the
// head of the queue and is tried again until it goes through.
class DatabaseJobQueue : public QObject
{
    Q_OBJECT
public:
    explicit DatabaseJobQueue(QObject *parent = nullptr);

    // Jobs are accepted and run only while the queue is open.
    void open();
    void close();
    bool isOpen() const;
    bool isIdle() const;

    void enqueJob(DatabaseJob *job);
    // Runs every job left, as the owner goes away, without the event loop.
    void drain();

    void holdJobs(bool held);
    int jobQueuePeak() const;
    void setShutdownLockedWait(int milliseconds);
    // The row id the last job inserted; exact in that job's completion.
    uint lastInsertId() const;
    // Before the connection the statements were prepared on goes.
    void clearPreparedQueries();

private slots:
    void processQueue();
    void handleJobFinished();
    void onLockedRetryTimeout();

private:
    DatabaseJob *runJob(DatabaseJob *job);
    QSqlQuery *preparedQuery(DatabaseJob *job);

    void dropReplacedUpdate(const DatabaseJob *job);
    void retryWhenUnlocked(DatabaseJob *job);
    void noteUnlocked(DatabaseJob *job);
    bool waitForLockedFileAtShutdown(const QElapsedTimer &shutdown);

    bool m_open = false;
    QQueue<DatabaseJob *> m_jobQueue;
    DatabaseJob *m_currentJob = nullptr;
    // True while the finished job's completion runs: jobs it enqueues wait
    // until it is over.
    bool m_completingJob = false;
    QFutureWatcher<DatabaseJob *> m_jobWatcher;
    uint m_lastInsertId = 0;

    // A statement refused because another process holds the file waits at
    // the head of the queue and is tried again, with a pause that grows from
    // try to try.
    QTimer m_lockedRetryTimer;
    QDateTime m_lockedSince;
    QDateTime m_lockedWarnedAt;
    // A queue drained as its owner goes away waits this long for a locked
    // file before it gives up on the statements still queued: a shutdown must
    // not hang on another process. Restart recovery closes the sessions they
    // would have closed.
    int m_shutdownLockedWaitMs = 30000;

    bool m_jobsHeld = false;
    int m_jobQueuePeak = 0;

    // Statements prepared once and reused by later jobs with the same text.
    // Only the running job touches them (or the owner thread while no job
    // runs), which the queue guarantees.
    QHash<QString, QSqlQuery> m_preparedQueries;
};

#endif // DATABASEJOBQUEUE_H
