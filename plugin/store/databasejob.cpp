/*
 * Holds one statement's inputs (connection, text and bind values) plus the outcome the job queue
 * records while running it: start time, executed text, error and decoded sessions. The accessors
 * are plain getters and setters.
 */
#include "databasejob.h"

DatabaseJob::DatabaseJob(const QSqlDatabase &connection, const QString &queryString, const QVariantList &bindValues)
    : m_connection(connection),
      m_queryString(queryString),
      m_bindValues(bindValues)
{
}

QSqlDatabase DatabaseJob::connection() const
{
    return m_connection;
}

void DatabaseJob::releaseConnection()
{
    // The queue calls this after the statement has run and before emitting finished(), so no
    // completion handler can reach the connection through this job.
    m_connection = QSqlDatabase();
}

QString DatabaseJob::queryString() const
{
    return m_queryString;
}

QVariantList DatabaseJob::bindValues() const
{
    return m_bindValues;
}

uint DatabaseJob::replaceableRow() const
{
    return m_replaceableRow;
}

void DatabaseJob::setReplaceableRow(uint sessionId)
{
    // The queue's dropReplacedUpdate treats 0 as never replaceable.
    m_replaceableRow = sessionId;
}

qint64 DatabaseJob::startTimestamp() const
{
    return m_startTimestamp;
}

void DatabaseJob::setStartTimestamp(qint64 startTimestamp)
{
    m_startTimestamp = startTimestamp;
}

QString DatabaseJob::executedQuery() const
{
    return m_executedQuery;
}

void DatabaseJob::setExecutedQuery(const QString &executedQuery)
{
    m_executedQuery = executedQuery;
}

QSqlError DatabaseJob::error() const
{
    return m_error;
}

void DatabaseJob::setError(const QSqlError &error)
{
    m_error = error;
}

QList<Session> DatabaseJob::sessions() const
{
    return m_sessions;
}

void DatabaseJob::setSessions(const QList<Session> &sessions)
{
    // A locked statement that is queued again has its rows and error cleared, so its retry starts
    // empty.
    m_sessions = sessions;
}
