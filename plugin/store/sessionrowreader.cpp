/*
 * Builds Sessions straight from the SQLite statement behind a query the Qt driver has already
 * executed. The constructor maps each expected column name to its index in the result once;
 * session() then reads the current row through integer(), energy() and text(), and sessions()
 * steps through the rows until SQLITE_DONE. A step ending in any other result discards every row
 * read so far and reports an error instead. Numeric columns absent from the result read as zero.
 */
#include "sessionrowreader.h"

#include <QSqlQuery>
#include <QSqlResult>

#include <sqlite3.h>

SessionRowReader::SessionRowReader(sqlite3_stmt *statement)
    : m_statement(statement)
{
    // Columns are looked up by name once per result, not once per row.
    static const char *const names[] = {
        "id", "chargerUuid", "chargerName", "chargerSerialNumber", "carUuid", "carName", "startTimestamp",
        "endTimestamp", "lastUpdate", "sessionEnergy", "energyStart", "energyEnd", "authorizedUsername",
        "authorizedDisplayName", "authorizedTagHash", "triggerUsername", "triggerDisplayName", "triggerSourceName"
    };
    static_assert(sizeof(names) / sizeof(names[0]) == SessionColumnCount, "one name per column");
    // -1 marks a column the result lacks; integer() and energy() then return zero without touching
    // the statement.
    m_columns.fill(-1);
    const int count = sqlite3_column_count(statement);
    for (int column = 0; column < count; ++column) {
        const char *name = sqlite3_column_name(statement, column);
        for (int i = 0; i < SessionColumnCount; ++i) {
            // Names match without regard to case, and the first match wins: a result with two
            // columns called "id" uses the leftmost.
            if (name && m_columns[size_t(i)] < 0 && qstricmp(name, names[i]) == 0)
                m_columns[size_t(i)] = column;
        }
    }
}

Session SessionRowReader::session()
{
    // A finished session's last update is its end, an open one's often
    // its start: those share one date-time.
    const qint64 startSeconds = integer(SessionColumnStartTimestamp);
    const qint64 endSeconds = integer(SessionColumnEndTimestamp);
    const qint64 lastUpdateSeconds = integer(SessionColumnLastUpdate);
    const QDateTime start = m_dateTimes.fromSecsSinceEpoch(startSeconds);
    // An open session whose end is NULL reads 0 seconds here; with start 5000 the two differ, so
    // the end gets a conversion of its own.
    const QDateTime end = endSeconds == startSeconds ? start : m_dateTimes.fromSecsSinceEpoch(endSeconds);
    // With start 5000, end 0 and last update 5000, the last update misses end but matches start,
    // so it takes start's date-time instead of a third conversion.
    const QDateTime lastUpdate = lastUpdateSeconds == endSeconds ? end
                               : lastUpdateSeconds == startSeconds ? start
                               : m_dateTimes.fromSecsSinceEpoch(lastUpdateSeconds);

    Session session;
    // The id arrives as a 64-bit integer and is stored as its decimal text.
    session.setSessionId(QString::number(integer(SessionColumnId)));
    // Uuids are read with dropSemicolons false, while the names and user fields below pass true.
    session.setChargerUuid(text(SessionColumnChargerUuid, false));
    session.setChargerName(text(SessionColumnChargerName, true));
    session.setChargerSerialNumber(text(SessionColumnChargerSerialNumber, true));
    session.setCarUuid(text(SessionColumnCarUuid, false));
    session.setCarName(text(SessionColumnCarName, true));
    session.setStartTimestamp(start);
    session.setEndTimestamp(end);
    session.setLastUpdate(lastUpdate);
    session.setSessionEnergy(energy(SessionColumnSessionEnergy));
    session.setEnergyStart(energy(SessionColumnEnergyStart));
    session.setEnergyEnd(energy(SessionColumnEnergyEnd));
    session.setAuthorizedUsername(text(SessionColumnAuthorizedUsername, true));
    session.setAuthorizedDisplayName(text(SessionColumnAuthorizedDisplayName, true));
    session.setAuthorizedTagHash(text(SessionColumnAuthorizedTagHash, true));
    session.setTriggerUsername(text(SessionColumnTriggerUsername, true));
    session.setTriggerDisplayName(text(SessionColumnTriggerDisplayName, true));
    session.setTriggerSourceName(text(SessionColumnTriggerSourceName, true));
    return session;
}

QList<Session> SessionRowReader::sessions(QSqlQuery *query, QSqlError *error)
{
    QList<Session> sessions;
    // The driver has stepped onto the first row while executing; next() hands
    // it out without stepping again, so the statement stands on it.
    if (!query->next())
        return sessions;
    // Without the raw handle the rows cannot be read this way, so the read fails with a statement
    // error rather than returning an empty list as if there were no rows.
    sqlite3_stmt *statement = statementOf(*query);
    if (!statement) {
        *error = QSqlError(QStringLiteral("Unable to fetch row"), QStringLiteral("No SQLite statement handle"),
                           QSqlError::StatementError);
        return sessions;
    }
    SessionRowReader rows(statement);
    int result = SQLITE_ROW;
    // A do-while because the first row is already current; stepping before reading would skip it.
    do {
        sessions.append(rows.session());
    } while ((result = sqlite3_step(statement)) == SQLITE_ROW);
    // SQLITE_BUSY or any other result besides SQLITE_DONE fails the read; the result code goes
    // into the error's native code field.
    if (result != SQLITE_DONE) {
        *error = QSqlError(QStringLiteral("Unable to fetch row"),
                           QString::fromUtf8(sqlite3_errmsg(sqlite3_db_handle(statement))),
                           QSqlError::ConnectionError, QString::number(result));
        return QList<Session>();
    }
    return sessions;
}

sqlite3_stmt *SessionRowReader::statementOf(const QSqlQuery &query)
{
    // A query without a result, or whose handle is not a sqlite3_stmt*, yields nullptr.
    const QVariant handle = query.result() ? query.result()->handle() : QVariant();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3_stmt*") != 0)
        return nullptr;
    // The QVariant holds the pointer itself, so its storage is read as a pointer to the statement
    // pointer.
    return *static_cast<sqlite3_stmt *const *>(handle.constData());
}

qint64 SessionRowReader::integer(SessionColumn column) const
{
    const int index = m_columns[size_t(column)];
    // A missing column reads 0, which makes its timestamp the date-time for second 0.
    return index < 0 ? 0 : sqlite3_column_int64(m_statement, index);
}

double SessionRowReader::energy(SessionColumn column) const
{
    const int index = m_columns[size_t(column)];
    return index < 0 ? 0.0 : sqlite3_column_double(m_statement, index);
}

const QString &SessionRowReader::text(SessionColumn column, bool dropSemicolons)
{
    // Each column keeps its own TextColumn in m_texts for the whole read, so whatever it holds
    // carries from one row to the next.
    return m_texts[size_t(column)].read(m_statement, m_columns[size_t(column)], dropSemicolons);
}
