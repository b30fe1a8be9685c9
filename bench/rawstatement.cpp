/*
 * Wraps one prepared SQLite statement: construction prepares it or ends the program, bindText
 * binds text, and run steps it to the end, counting rows, then resets it for reuse.
 */
#include "rawstatement.h"
#include "benchsupport.h"

#include <sqlite3.h>

RawStatement::RawStatement(sqlite3 *db, const char *sql)
{
    if (sqlite3_prepare_v2(db, sql, -1, &m_statement, nullptr) != SQLITE_OK)
        BenchSupport::fail(QString::fromUtf8(sqlite3_errmsg(db)));
}

RawStatement::~RawStatement()
{
    sqlite3_finalize(m_statement);
}

sqlite3_stmt *RawStatement::get() const
{
    return m_statement;
}

void RawStatement::bindText(int index, const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    // SQLITE_TRANSIENT makes SQLite copy the bytes, as utf8 dies on return.
    sqlite3_bind_text(m_statement, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
}

int RawStatement::run()
{
    int rows = 0;
    int result;
    while ((result = sqlite3_step(m_statement)) == SQLITE_ROW)
        ++rows;
    if (result != SQLITE_DONE)
        BenchSupport::fail(QString::fromUtf8(sqlite3_errmsg(sqlite3_db_handle(m_statement))));
    sqlite3_reset(m_statement);
    return rows;
}
