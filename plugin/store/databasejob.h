#ifndef DATABASEJOB_H
#define DATABASEJOB_H

#include <QList>
#include <QObject>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlRecord>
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
    QString queryString() const;
    QVariantList bindValues() const;

    qint64 startTimestamp() const;
    void setStartTimestamp(qint64 startTimestamp);

    QString executedQuery() const;
    void setExecutedQuery(const QString &executedQuery);

    QSqlError error() const;
    void setError(const QSqlError &error);

    QList<QSqlRecord> results() const;
    void appendResult(const QSqlRecord &record);

signals:
    void finished();

private:
    QSqlDatabase m_connection;
    QString m_queryString;
    QVariantList m_bindValues;
    qint64 m_startTimestamp = 0;
    QString m_executedQuery;
    QSqlError m_error;
    QList<QSqlRecord> m_results;
};

#endif // DATABASEJOB_H
