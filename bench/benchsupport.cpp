/*
 * Helpers shared by the benchmarks: one standard-output stream, fail to print an error and exit
 * with status 1, statistics over lists of timings, and direct SQLite access to build store files.
 * generateFinishedSessions uses openRaw, execRaw and RawStatement to write a schema-version-2
 * table inside one transaction. Its timestamps follow firstSessionStart, sessionSpacing and
 * generatedSessionEnd, so callers can work out any row's times without reading the file back.
 */
#include "benchsupport.h"
#include "rawstatement.h"

#include <QCommandLineParser>
#include <QUuid>

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>

namespace BenchSupport {

const char *const schemaStatement =
    "CREATE TABLE IF NOT EXISTS chargingSessions (id INTEGER PRIMARY KEY AUTOINCREMENT, chargerUuid TEXT NOT NULL, "
    "chargerName TEXT, chargerSerialNumber TEXT, carUuid TEXT NOT NULL, carName TEXT, startTimestamp INTEGER NOT NULL, "
    "endTimestamp INTEGER, lastUpdate INTEGER NOT NULL, sessionEnergy REAL, energyStart REAL, energyEnd REAL, "
    "authorizedUsername TEXT, authorizedDisplayName TEXT, authorizedTagHash TEXT, triggerUsername TEXT, "
    "triggerDisplayName TEXT, triggerSourceName TEXT);";
const char *const indexStatement =
    "CREATE INDEX IF NOT EXISTS chargingSessionsEndTimestamp ON chargingSessions (endTimestamp);";

QTextStream &out()
{
    // A function-local static, created on first use; every caller shares this one stream and the
    // formatting flags (fixed, precision) the benchmarks set on it.
    static QTextStream stream(stdout);
    return stream;
}

QString timeZoneSetting()
{
    return qEnvironmentVariableIsSet("TZ") ? QStringLiteral("TZ=") + qEnvironmentVariable("TZ")
                                           : QStringLiteral("TZ unset");
}

// Taken by value, so sorting leaves the caller's list alone. For an even count this returns the
// upper of the two middle values: {1, 2, 3, 4} gives 3.
double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.at(values.count() / 2);
}

double minimum(const QList<double> &values)
{
    return *std::min_element(values.begin(), values.end());
}

void fail(const QString &message)
{
    // The message is written and the stream flushed before the process exits with status 1.
    out() << "error: " << message << Qt::endl;
    std::exit(1);
}

QTemporaryDir scratchDirectory(const QCommandLineParser &parser, const QString &benchmark)
{
    // With --dir, QTemporaryDir replaces the trailing XXXXXX of "dir/benchmark-XXXXXX" with random
    // characters. An empty template makes it use the system's temporary location.
    QTemporaryDir directory(parser.isSet(QStringLiteral("dir"))
                                ? parser.value(QStringLiteral("dir")) + QLatin1Char('/') + benchmark + QStringLiteral("-XXXXXX")
                                : QString());
    if (!directory.isValid())
        fail(QStringLiteral("cannot create a directory for the files"));
    // The QTemporaryDir is moved out to the caller, and its removal on destruction goes with it.
    return directory;
}

sqlite3 *openRaw(const QString &path)
{
    sqlite3 *db = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_PRIVATECACHE;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, flags, nullptr) != SQLITE_OK)
        fail(QStringLiteral("cannot open %1: %2").arg(path, QString::fromUtf8(sqlite3_errmsg(db))));
    // Waits up to 5000 ms on locks held by another connection, such as the service's connection to
    // the same file.
    sqlite3_busy_timeout(db, 5000);
    return db;
}

void execRaw(sqlite3 *db, const char *statement)
{
    char *error = nullptr;
    // Any failing statement ends the program, reporting the SQL text and SQLite's message.
    if (sqlite3_exec(db, statement, nullptr, nullptr, &error) != SQLITE_OK)
        fail(QStringLiteral("%1: %2").arg(QString::fromUtf8(statement), QString::fromUtf8(error)));
}

qint64 generatedSessionEnd(int row)
{
    // Durations cycle through seven values in 300 s steps: row 0 ends 1800 s after its start, row
    // 6 ends 3600 s after it, and row 7 starts the cycle again at 1800 s.
    return firstSessionStart + row * sessionSpacing + 1800 + (row % 7) * 300;
}

QStringList generateFinishedSessions(const QString &path, int rows)
{
    QStringList chargers;
    QStringList cars;
    // Fresh random ids on each call; rows take them round-robin.
    for (int i = 0; i < 10; ++i)
        chargers << QUuid::createUuid().toString(QUuid::WithoutBraces);
    for (int i = 0; i < 50; ++i)
        cars << QUuid::createUuid().toString(QUuid::WithoutBraces);

    sqlite3 *db = openRaw(path);
    execRaw(db, "PRAGMA user_version = 2;");
    execRaw(db, schemaStatement);
    // All inserts share one transaction, so the whole file is written with a single commit.
    execRaw(db, "BEGIN;");
    {
        RawStatement insert(db,
            "INSERT INTO chargingSessions (chargerUuid, chargerName, chargerSerialNumber, carUuid, carName, "
            "startTimestamp, endTimestamp, lastUpdate, sessionEnergy, energyStart, energyEnd, authorizedUsername, "
            "authorizedDisplayName, authorizedTagHash) VALUES (?, 'Charger', 'SERIAL', ?, 'Car', ?, ?, ?, ?, ?, ?, "
            "'alice', 'Alice', 'sha256:tag');");
        for (int row = 0; row < rows; ++row) {
            // row is promoted to qint64 by the multiplication with sessionSpacing, so large row
            // counts do not overflow int.
            const qint64 start = firstSessionStart + row * sessionSpacing;
            const qint64 end = generatedSessionEnd(row);
            const double energyStart = 10000.0 + row * 7.5;
            // Row 13 takes charger 3 and car 13. Each session uses 7.5 energy units, and
            // energyStart grows by 7.5 per row, so one row's energyEnd equals the next row's
            // energyStart.
            insert.bindText(1, chargers.at(row % chargers.count()));
            insert.bindText(2, cars.at(row % cars.count()));
            sqlite3_bind_int64(insert.get(), 3, start);
            sqlite3_bind_int64(insert.get(), 4, end);
            sqlite3_bind_int64(insert.get(), 5, end);
            sqlite3_bind_double(insert.get(), 6, 7.5);
            sqlite3_bind_double(insert.get(), 7, energyStart);
            sqlite3_bind_double(insert.get(), 8, energyStart + 7.5);
            insert.run();
        }
    }
    execRaw(db, "COMMIT;");
    sqlite3_close(db);
    return chargers;
}

}
