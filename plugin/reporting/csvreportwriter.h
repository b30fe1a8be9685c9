#ifndef CSVREPORTWRITER_H
#define CSVREPORTWRITER_H

#include "session.h"

#include <QList>
#include <QString>

// Writes charging sessions as the report CSV: a header line and one line per
// session, 16 columns separated by ";". Runs on a worker thread: it touches
// nothing but its arguments and the file.
class CsvReportWriter
{
public:
    // Never overwrites an existing file. False, with a warning, when the file
    // exists, cannot be opened or was not written completely; a file that was
    // not written completely is removed.
    static bool writeCsvReport(const QString &path, const QList<Session> &sessions);
};

#endif // CSVREPORTWRITER_H
