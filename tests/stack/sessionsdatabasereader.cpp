/*
 * Runs read-only SQL statements against one SQLite file and returns the rows as column-name maps.
 * Each public reader goes through query(), which opens a fresh, uniquely named connection, runs
 * one statement, copies every row and removes the connection again. Failures leave their text in
 * m_errorString, which errorString() returns.
 */
#include "sessionsdatabasereader.h"

#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QUuid>

SessionsDatabaseReader::SessionsDatabaseReader(const QString &path) :
    m_path(path)
{
}

bool SessionsDatabaseReader::readSessions(QList<QVariantMap> *rows)
{
    return query(QStringLiteral("SELECT * FROM chargingSessions ORDER BY id;"), rows);
}

// An empty map covers both a failed query and a missing row; the missing case also sets
// m_errorString, for example "No session 7 in /path/charging-sessions.sqlite".
QVariantMap SessionsDatabaseReader::readSession(int id)
{
    QList<QVariantMap> rows;
    if (!query(QStringLiteral("SELECT * FROM chargingSessions WHERE id = %1;").arg(id), &rows))
        return QVariantMap();
    if (rows.isEmpty())
        m_errorString = QStringLiteral("No session %1 in %2").arg(id).arg(m_path);
    return rows.value(0);
}

QString SessionsDatabaseReader::integrityCheck()
{
    QList<QVariantMap> rows;
    if (!query(QStringLiteral("PRAGMA integrity_check;"), &rows))
        return m_errorString;
    QStringList messages;
    for (const QVariantMap &row : std::as_const(rows))
        messages.append(row.value(QStringLiteral("integrity_check")).toString());
    return messages.join(QLatin1Char('\n'));
}

QString SessionsDatabaseReader::errorString() const
{
    return m_errorString;
}

bool SessionsDatabaseReader::query(const QString &statement, QList<QVariantMap> *rows)
{
    // Cleared first, so on any failure the caller sees an empty list.
    rows->clear();
    if (!QFileInfo::exists(m_path)) {
        m_errorString = QStringLiteral("%1 does not exist").arg(m_path);
        return false;
    }
    // A UUID in the name keeps this connection apart from any other connection that exists at the
    // same time.
    const QString connectionName = QStringLiteral("sessionsdatabasereader-") + QUuid::createUuid().toString(QUuid::Id128);
    bool succeeded = false;
    {
        QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName);
        database.setDatabaseName(m_path);
        // zenqod may hold the write lock for a moment; wait for it rather than fail.
        database.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=30000"));
        QSqlQuery sql(database);
        if (!database.open()) {
            m_errorString = QStringLiteral("Cannot open %1: %2").arg(m_path, database.lastError().text());
        } else if (!sql.exec(statement)) {
            m_errorString = QStringLiteral("%1 on %2: %3").arg(statement, m_path, sql.lastError().text());
        } else {
            while (sql.next()) {
                const QSqlRecord record = sql.record();
                QVariantMap row;
                for (int column = 0; column < record.count(); ++column)
                    row.insert(record.fieldName(column), record.isNull(column) ? QVariant() : record.value(column));
                rows->append(row);
            }
            succeeded = true;
        }
    }
    QSqlDatabase::removeDatabase(connectionName);
    return succeeded;
}
