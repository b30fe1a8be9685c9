#ifndef DATABASEJOB_H
#define DATABASEJOB_H

#include "session.h"

#include <QList>
#include <QObject>
#include <QSqlDatabase>
#include <QSqlError>
#include <QVariantList>

// One SQL statement with positional bind values, queued by the session store
// and run on a pool thread. The store fills in the outcome before emitting
// finished() on its own thread.
class DatabaseJob : public QObject
{
    Q_OBJECT
public:
    DatabaseJob(const QSqlDatabase &connection, const QString &queryString, const QVariantList &bindValues = QVariantList());

    QSqlDatabase connection() const;
    // A finished job needs no connection, and the store can only remove its
    // connection once no handle of it is left.
    void releaseConnection();
    QString queryString() const;
    QVariantList bindValues() const;

    // The row of an UPDATE that only sets values of it, which a later job with
    // the same statement for the same row may replace while it waits: the
    // row ends the same. 0 for every other statement.
    uint replaceableRow() const;
    void setReplaceableRow(uint sessionId);

    qint64 startTimestamp() const;
    void setStartTimestamp(qint64 startTimestamp);

    QString executedQuery() const;
    void setExecutedQuery(const QString &executedQuery);

    QSqlError error() const;
    void setError(const QSqlError &error);

    // The rows of a read, built on the pool thread: a report can carry
    // 100,000 of them, too many to convert on the owner thread.
    QList<Session> sessions() const;
    void setSessions(const QList<Session> &sessions);

signals:
    void finished();

private:
    QSqlDatabase m_connection;
    QString m_queryString;
    QVariantList m_bindValues;
    uint m_replaceableRow = 0;
    qint64 m_startTimestamp = 0;
    QString m_executedQuery;
    QSqlError m_error;
    QList<Session> m_sessions;
};

#endif // DATABASEJOB_H
