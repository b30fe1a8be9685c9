#ifndef SQLITERESULTCODE_H
#define SQLITERESULTCODE_H

#include <QSqlError>

#include <sqlite3.h>

// What an error of the SQLite driver says about the file, for the store's
// pieces that each react to one kind of it.
namespace SqliteResultCode {

inline int primaryResultCode(const QSqlError &error)
{
    // Extended result codes keep the primary code in their low byte.
    return error.nativeErrorCode().toInt() & 0xff;
}

inline bool isDiskFullError(const QSqlError &error)
{
    return primaryResultCode(error) == SQLITE_FULL;
}

// Another connection holds the file (a backup, a user's sqlite3 shell): the
// statement did nothing and can be tried again as it is.
inline bool isLockedError(const QSqlError &error)
{
    const int code = primaryResultCode(error);
    return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

inline bool isDamageError(const QSqlError &error)
{
    const int code = primaryResultCode(error);
    return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

}

#endif // SQLITERESULTCODE_H
