#ifndef CSVREPORTWRITER_H
#define CSVREPORTWRITER_H

#include "session.h"

#include <QByteArray>
#include <QList>
#include <QString>

class QIODevice;

// Writes charging sessions as the report CSV: a header line and one line per
// session, 16 columns separated by ";", UTF-8, each line ending in a line
// feed. Runs on a worker thread: it touches nothing but its arguments and the
// file or device it is given.
//
// Text fields lose every ";" and line break, so each session stays one line
// of 16 columns; a text field that a spreadsheet would take for a formula
// (leading "=", "+", "-", "@", tab or carriage return) gets a leading "'".
class CsvReportWriter
{
public:
    // Never overwrites an existing file. False, with a warning, when the file
    // exists, cannot be opened or was not written completely; a file that was
    // not written completely is removed.
    static bool writeCsvReport(const QString &path, const QList<Session> &sessions);

    // The same format to a device already open for writing (a file, stdout).
    // False when the device did not take every byte; what it took stays, and
    // the caller reports the device's error.
    static bool writeCsv(QIODevice *device, const QList<Session> &sessions);

    // The lines of sessions without the header, numbered on from *lineNumber,
    // which ends at the last number written: a report written part by part
    // reads as one written at once.
    static bool writeCsvLines(QIODevice *device, const QList<Session> &sessions, qint64 *lineNumber);

    // The first line of every report, with its line feed.
    static QByteArray headerLine();

private:
    static bool writeBlocks(QIODevice *device, const QByteArray &header, const QList<Session> &sessions,
                            qint64 *lineNumber);
};

#endif // CSVREPORTWRITER_H
