/*
 * Decodes one SQLite text column row after row and keeps the last row's raw bytes, so a row that
 * repeats the previous value returns the cached string without decoding it again.
 */
#include "textcolumn.h"

#include <sqlite3.h>

#include <cstring>

const QString &TextColumn::read(sqlite3_stmt *statement, int column, bool dropSemicolons)
{
    const char *data = column < 0 ? nullptr : reinterpret_cast<const char *>(sqlite3_column_text(statement, column));
    if (!data) {
        m_bytes.clear();
        m_null = true;
        m_text = QString();
        return m_text;
    }
    const size_t size = size_t(sqlite3_column_bytes(statement, column));
    // The repeat check compares raw bytes, so a reused string already has its semicolons dropped
    // or kept as on the first read.
    if (!m_null && m_bytes.size() == size && std::memcmp(m_bytes.data(), data, size) == 0)
        return m_text;
    m_bytes.assign(data, size);
    m_null = false;
    m_text = QString::fromUtf8(data, qsizetype(size));
    if (dropSemicolons && std::memchr(data, ';', size))
        m_text.remove(QLatin1Char(';'));
    return m_text;
}
