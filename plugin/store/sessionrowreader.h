#ifndef SESSIONROWREADER_H
#define SESSIONROWREADER_H

#include "localdatetimes.h"
#include "session.h"
#include "textcolumn.h"

#include <QList>
#include <QSqlError>

#include <array>

class QSqlQuery;
struct sqlite3_stmt;

// The rows of an executed SELECT, read straight from its statement: the
// driver's way turns every column into a QVariant (and all text into UTF-16
// within SQLite) before a Session is built from it.
class SessionRowReader
{
public:
    explicit SessionRowReader(sqlite3_stmt *statement);

    // The row the statement stands on.
    Session session();

    // The sessions of an executed statement; none for one that yields no rows
    // (a write). A row that cannot be fetched fails the whole read, as a
    // failed statement does, rather than handing back the rows before it as
    // if they were all.
    static QList<Session> sessions(QSqlQuery *query, QSqlError *error);

private:
    // The columns a Session is built from, in the order of their names.
    enum SessionColumn {
        SessionColumnId,
        SessionColumnChargerUuid,
        SessionColumnChargerName,
        SessionColumnChargerSerialNumber,
        SessionColumnCarUuid,
        SessionColumnCarName,
        SessionColumnStartTimestamp,
        SessionColumnEndTimestamp,
        SessionColumnLastUpdate,
        SessionColumnSessionEnergy,
        SessionColumnEnergyStart,
        SessionColumnEnergyEnd,
        SessionColumnAuthorizedUsername,
        SessionColumnAuthorizedDisplayName,
        SessionColumnAuthorizedTagHash,
        SessionColumnTriggerUsername,
        SessionColumnTriggerDisplayName,
        SessionColumnTriggerSourceName,
        SessionColumnCount
    };

    static sqlite3_stmt *statementOf(const QSqlQuery &query);

    qint64 integer(SessionColumn column) const;
    double energy(SessionColumn column) const;
    const QString &text(SessionColumn column, bool dropSemicolons);

    sqlite3_stmt *m_statement;
    std::array<int, SessionColumnCount> m_columns {};
    std::array<TextColumn, SessionColumnCount> m_texts;
    LocalDateTimes m_dateTimes;
};

#endif // SESSIONROWREADER_H
