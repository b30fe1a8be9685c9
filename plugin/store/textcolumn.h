#ifndef TEXTCOLUMN_H
#define TEXTCOLUMN_H

#include <QString>

#include <string>

struct sqlite3_stmt;

// The text of one column, row after row. Most rows of a report repeat the
// names of the row before; those share one string instead of a copy each.
class TextColumn
{
public:
    // Text columns that are NULL read as a null string, stored empty text as
    // an empty one, as the driver's values did.
    const QString &read(sqlite3_stmt *statement, int column, bool dropSemicolons);

private:
    std::string m_bytes;
    bool m_null = true;
    QString m_text;
};

#endif // TEXTCOLUMN_H
