#ifndef BENCHSUPPORT_H
#define BENCHSUPPORT_H

#include <QStringList>
#include <QTemporaryDir>
#include <QTextStream>

class QCommandLineParser;

struct sqlite3;

// What the benchmarks share: their output, their way to give up, and files of
// sessions written straight through SQLite's C API.
namespace BenchSupport {

// The store's table and index, as the store creates them.
extern const char *const schemaStatement;
extern const char *const indexStatement;

// Finished sessions in generated files start this many seconds apart, the
// first at firstSessionStart.
const qint64 firstSessionStart = 1500000000;
const qint64 sessionSpacing = 300;

QTextStream &out();

// "TZ unset" or "TZ=value": local-time conversions cost far more without it.
QString timeZoneSetting();

// Of a non-empty list of measurements.
double median(QList<double> values);
double minimum(const QList<double> &values);

[[noreturn]] void fail(const QString &message);

// A new directory for the run's files, named after the benchmark, in the
// directory of the --dir option when given, else a temporary one; removed
// when it goes. Ends the program when it cannot be created.
QTemporaryDir scratchDirectory(const QCommandLineParser &parser, const QString &benchmark);

// Opens a file the way the QSQLITE driver does: multi-thread mode, private
// cache, 5 s busy timeout; journal mode and synchronous stay SQLite's defaults.
sqlite3 *openRaw(const QString &path);
void execRaw(sqlite3 *db, const char *statement);

// Writes a new file of finished sessions across 10 chargers and 50 cars, at
// schema version 2 and without the index, as an older store left it; returns
// the charger ids.
QStringList generateFinishedSessions(const QString &path, int rows);

// The end of a generated session, in seconds since the epoch.
qint64 generatedSessionEnd(int row);

}

#endif // BENCHSUPPORT_H
