#include "databasejobqueue.h"
#include "chargingsessionslogging.h"
#include "databasejob.h"
#include "sessionrowreader.h"
#include "sqliteresultcode.h"

#include <QPointer>
#include <QSqlError>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent>

#include <memory>
#include <utility>

namespace {

// Enough for every statement text the store builds in practice; the report
// and car queries vary with their filters, so the cache is bounded.
const int maxPreparedQueries = 32;

// The first pause after a refusal, and the longest; SQLite's own busy timeout
// of 5 s comes on top of each try.
const int firstLockedPauseMs = 100;
const int longestLockedPauseMs = 10000;
// How often a wait that goes on is reported again.
const qint64 lockedWarningIntervalSecs = 60;

}

DatabaseJobQueue::DatabaseJobQueue(QObject *parent)
    : QObject(parent)
{
    m_lockedRetryTimer.setSingleShot(true);
    connect(&m_lockedRetryTimer, &QTimer::timeout, this, &DatabaseJobQueue::onLockedRetryTimeout);
}

void DatabaseJobQueue::open()
{
    m_open = true;
    connect(&m_jobWatcher, &QFutureWatcher<DatabaseJob *>::finished, this, &DatabaseJobQueue::handleJobFinished);
}

void DatabaseJobQueue::close()
{
    m_open = false;
}

bool DatabaseJobQueue::isOpen() const
{
    return m_open;
}

bool DatabaseJobQueue::isIdle() const
{
    return !m_currentJob && m_jobQueue.isEmpty();
}

void DatabaseJobQueue::drain()
{
    // The queue is driven by hand here, so that nothing else of the event loop
    // runs while the store goes away. Completion handlers may enqueue further
    // jobs (finishSession does); those are drained as well.
    disconnect(&m_jobWatcher, nullptr, this, nullptr);
    // Deleted from a completion handler: the jobs behind that one are still
    // to run.
    m_completingJob = false;
    m_jobsHeld = false;
    QElapsedTimer shutdown;
    shutdown.start();
    do {
        m_lockedRetryTimer.stop();
        processQueue();
        while (m_currentJob) {
            qCDebug(dcChargingSessions()) << "Waiting for job to finish... (" << m_jobQueue.count() << "jobs left in queue)";
            m_jobWatcher.waitForFinished();
            handleJobFinished();
        }
    } while (waitForLockedFileAtShutdown(shutdown));
}

uint DatabaseJobQueue::lastInsertId() const
{
    return m_lastInsertId;
}

void DatabaseJobQueue::clearPreparedQueries()
{
    m_preparedQueries.clear();
}

DatabaseJob *DatabaseJobQueue::runJob(DatabaseJob *job)
{
    QSqlQuery *query = preparedQuery(job);
    if (!query) {
        m_lastInsertId = 0;
        return job;
    }

    const QVariantList bindValues = job->bindValues();
    for (int i = 0; i < bindValues.count(); ++i)
        query->bindValue(i, bindValues.at(i));
    query->exec();
    job->setError(query->lastError());
    job->setExecutedQuery(query->executedQuery());
    if (!job->error().isValid()) {
        QSqlError fetchError;
        job->setSessions(SessionRowReader::sessions(query, &fetchError));
        if (fetchError.isValid())
            job->setError(fetchError);
    }
    m_lastInsertId = query->lastInsertId().toUInt();
    // Resets the statement, so a reused SELECT holds no read lock meanwhile.
    query->finish();
    return job;
}

QSqlQuery *DatabaseJobQueue::preparedQuery(DatabaseJob *job)
{
    auto cached = m_preparedQueries.find(job->queryString());
    if (cached != m_preparedQueries.end())
        return &cached.value();

    QSqlQuery query(job->connection());
    query.setForwardOnly(true);
    if (!query.prepare(job->queryString())) {
        job->setError(query.lastError());
        job->setExecutedQuery(job->queryString());
        return nullptr;
    }
    if (m_preparedQueries.count() >= maxPreparedQueries)
        m_preparedQueries.clear();
    return &m_preparedQueries.insert(job->queryString(), query).value();
}

void DatabaseJobQueue::enqueJob(DatabaseJob *job)
{
    if (!m_open) {
        qCWarning(dcChargingSessions()) << "Dropping a job because the database is not initialized:" << job->queryString();
        delete job;
        return;
    }

    dropReplacedUpdate(job);
    m_jobQueue.enqueue(job);
    m_jobQueuePeak = qMax(m_jobQueuePeak, int(m_jobQueue.count()));
    qCDebug(dcChargingSessions()).nospace() << "Scheduled job at position " << m_jobQueue.count() - 1 << " ("
                                            << m_jobQueue.count() << " jobs in the queue)";
    processQueue();
}

// A backlog of readings must not grow with every reading: a newer value of a
// row replaces the older one still waiting, and takes its turn at the tail.
// Only updates of readings may stand between them (of any row; the newer one
// still comes last, so the row's last update is the same), never a read or
// another write, so whatever reads or writes that row sees what it would
// have seen.
void DatabaseJobQueue::dropReplacedUpdate(const DatabaseJob *job)
{
    if (job->replaceableRow() == 0)
        return;
    for (auto waiting = m_jobQueue.end(); waiting != m_jobQueue.begin();) {
        --waiting;
        DatabaseJob *candidate = *waiting;
        if (candidate->replaceableRow() == 0)
            return;
        if (candidate->replaceableRow() == job->replaceableRow() && candidate->queryString() == job->queryString()) {
            qCDebug(dcChargingSessions()) << "A newer update of session" << job->replaceableRow()
                                          << "replaces the one still waiting";
            m_jobQueue.erase(waiting);
            delete candidate;
            return;
        }
    }
}

void DatabaseJobQueue::holdJobs(bool held)
{
    m_jobsHeld = held;
    processQueue();
}

int DatabaseJobQueue::jobQueuePeak() const
{
    return m_jobQueuePeak;
}

void DatabaseJobQueue::setShutdownLockedWait(int milliseconds)
{
    m_shutdownLockedWaitMs = milliseconds;
}

void DatabaseJobQueue::processQueue()
{
    if (!m_open || m_jobQueue.isEmpty() || m_currentJob || m_completingJob || m_jobsHeld
            || m_lockedRetryTimer.isActive()) {
        return;
    }

    DatabaseJob *job = m_jobQueue.dequeue();
    qCDebug(dcChargingSessions()).nospace() << "Processing DB queue. (" << m_jobQueue.count() << " jobs left in queue)";
    job->setStartTimestamp(QDateTime::currentMSecsSinceEpoch());
    m_currentJob = job;
    m_jobWatcher.setFuture(QtConcurrent::run(QThreadPool::globalInstance(), [this, job] { return runJob(job); }));
}

void DatabaseJobQueue::handleJobFinished()
{
    // The job stops being current before its completion runs: a handler that
    // deletes the store then finds no job for the destructor to complete a
    // second time. It is deleted here, when its completion is over, and not
    // later: it holds no handle of the connection then, and the connection
    // may be removed.
    std::unique_ptr<DatabaseJob> job(std::exchange(m_currentJob, nullptr));
    if (!job)
        return;
    if (SqliteResultCode::isLockedError(job->error())) {
        retryWhenUnlocked(job.release());
        return;
    }
    noteUnlocked(job.get());
    job->releaseConnection();

    const QPointer<DatabaseJobQueue> alive(this);
    m_completingJob = true;
    emit job->finished();
    if (!alive)
        return;
    m_completingJob = false;

    const qint64 duration = QDateTime::currentMSecsSinceEpoch() - job->startTimestamp();
    qCDebug(dcChargingSessions()) << "DB job finished (Duration" << duration << "ms)";
    processQueue();
}

// Written or read later is better than never: the statement stays at the
// head of the queue, and everything behind it waits with it, so the order of
// the statements holds.
void DatabaseJobQueue::retryWhenUnlocked(DatabaseJob *job)
{
    const QDateTime now = QDateTime::currentDateTime();
    int pause = firstLockedPauseMs;
    if (!m_lockedSince.isValid()) {
        m_lockedSince = now;
    } else {
        pause = qMin(longestLockedPauseMs, qMax(firstLockedPauseMs, m_lockedRetryTimer.interval() * 2));
    }
    if (!m_lockedWarnedAt.isValid() || m_lockedWarnedAt.secsTo(now) >= lockedWarningIntervalSecs) {
        m_lockedWarnedAt = now;
        qCWarning(dcChargingSessions()) << "The sessions file is locked by another process:" << job->queryString()
                                        << "waits since" << m_lockedSince.toString(Qt::ISODate)
                                        << "with" << m_jobQueue.count() << "statements behind it."
                                        << job->error().databaseText();
    }
    job->setError(QSqlError());
    job->setSessions(QList<Session>());
    m_jobQueue.prepend(job);
    m_lockedRetryTimer.start(pause);
}

void DatabaseJobQueue::noteUnlocked(DatabaseJob *job)
{
    if (!m_lockedSince.isValid())
        return;
    qCInfo(dcChargingSessions()) << "The statement" << job->queryString() << "went through after waiting since"
                                 << m_lockedSince.toString(Qt::ISODate) << "for the locked sessions file";
    m_lockedSince = QDateTime();
    m_lockedWarnedAt = QDateTime();
}

void DatabaseJobQueue::onLockedRetryTimeout()
{
    processQueue();
}

// True when a statement still waits for the file and there is time left to
// try it again.
bool DatabaseJobQueue::waitForLockedFileAtShutdown(const QElapsedTimer &shutdown)
{
    if (!m_lockedRetryTimer.isActive() || m_jobQueue.isEmpty())
        return false;
    if (shutdown.elapsed() >= m_shutdownLockedWaitMs) {
        qCCritical(dcChargingSessions()) << "The sessions file is still locked by another process; giving up on"
                                         << m_jobQueue.count() << "statements at shutdown, waiting since"
                                         << m_lockedSince.toString(Qt::ISODate);
        qDeleteAll(m_jobQueue);
        m_jobQueue.clear();
        return false;
    }
    QThread::msleep(ulong(qMax(0, m_lockedRetryTimer.remainingTime())));
    return true;
}
