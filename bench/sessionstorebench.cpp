// Session store benchmark: the store against the same statements issued
// straight through SQLite's C API, in the same run, on fresh files with the
// same connection settings; then the two restart and report reads on a file of
// 1,000,000 finished sessions.

#include "benchsupport.h"
#include "chargingsessionsdatabase.h"
#include "fetchdatareply.h"
#include "rawstatement.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLoggingCategory>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTextStream>

#include <sqlite3.h>

#include <cmath>
#include <cstdio>
#include <memory>

using namespace BenchSupport;

namespace {

// Even updates log session energy, odd ones the meter reading; with insert, read and finish a
// session makes 23 statements.
const int energyUpdatesPerSession = 20;
// Fifteen placeholders; writeSession binds them in this column order, 1 to 15.
const char *const insertStatement =
    "INSERT OR REPLACE INTO chargingSessions (chargerUuid, chargerName, chargerSerialNumber, carUuid, carName, "
    "startTimestamp, lastUpdate, energyStart, sessionEnergy, authorizedUsername, authorizedDisplayName, "
    "authorizedTagHash, triggerUsername, triggerDisplayName, triggerSourceName) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";
const char *const sessionEnergyStatement =
    "UPDATE chargingSessions SET lastUpdate = ?, sessionEnergy = ? WHERE id = ?;";
const char *const totalEnergyStatement =
    "UPDATE chargingSessions SET lastUpdate = ?, energyEnd = ? WHERE id = ?;";
// The read-back the store does before finishing a session, mirrored by the raw side.
const char *const selectStatement = "SELECT * FROM chargingSessions WHERE id = ?;";
const char *const finishStatement =
    "UPDATE chargingSessions SET lastUpdate = ?, carUuid = ?, carName = ?, endTimestamp = ?, energyEnd = ?, "
    "sessionEnergy = ? WHERE id = ?;";

// The values of one session, the same for both sides.
struct SessionValues
{
    QString chargerUuid;
    QString carUuid;
    qint64 start = 0;
    double energyStart = 0;

    // Updates fall a minute apart from a minute after the start: for start 1700000000, update 0 is
    // at 1700000060 and the end, index 20, at 1700001260.
    qint64 updateTime(int update) const { return start + 60 * (update + 1); }
    // The meter rises 0.5 per update: energyStart 1000 gives 1000.5 at update 0 and an energyEnd
    // of 1010.5.
    double meterAt(int update) const { return energyStart + 0.5 * (update + 1); }
    qint64 end() const { return updateTime(energyUpdatesPerSession); }
    double energyEnd() const { return meterAt(energyUpdatesPerSession); }
};

// Index 0 starts at 1700000000 with meter 1000, index 1 an hour later with meter 1020; charger and
// car ids are made once per process, so every session on both sides shares them.
SessionValues sessionValues(int index)
{
    static const QString charger = QUuid::createUuid().toString(QUuid::WithoutBraces);
    static const QString car = QUuid::createUuid().toString(QUuid::WithoutBraces);
    return { charger, car, 1700000000 + index * 3600, 1000.0 + index * 20.0 };
}

QString pragmaRaw(sqlite3 *db, const char *pragma)
{
    sqlite3_stmt *statement = nullptr;
    sqlite3_prepare_v2(db, pragma, -1, &statement, nullptr);
    QString value;
    if (sqlite3_step(statement) == SQLITE_ROW)
        value = QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(statement, 0)));
    sqlite3_finalize(statement);
    return value;
}

QString pragmaQt(const QString &path, const QString &pragma)
{
    QString value;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench-pragma"));
        db.setDatabaseName(path);
        db.open();
        QSqlQuery query(db);
        if (query.exec(pragma) && query.next())
            value = query.value(0).toString();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("bench-pragma"));
    return value;
}

// Runs sessions [first, first + count) through the store; returns the time
// from the first call to the last databaseSessionFinished().
double runStoreRound(ChargingSessionsDatabase &db, int first, int count)
{
    QEventLoop loop;
    int next = first;
    int finished = 0;
    const ThingId chargerId = QUuid(sessionValues(0).chargerUuid);
    const ThingId carId = QUuid(sessionValues(0).carUuid);

    // One session is in flight at a time: each start waits for databaseSessionAdded, whose handler
    // runs the updates and finish and then starts the next.
    const auto startSession = [&] {
        const SessionValues values = sessionValues(next++);
        db.logStartSession(chargerId, QStringLiteral("Charger"), QStringLiteral("SERIAL"), carId,
                           QStringLiteral("Car"), QDateTime::fromSecsSinceEpoch(values.start), values.energyStart,
                           QStringLiteral("alice"), QStringLiteral("Alice"), QStringLiteral("sha256:tag"));
    };
    // Ids follow the session index on a fresh file.
    const QMetaObject::Connection added = QObject::connect(&db, &ChargingSessionsDatabase::databaseSessionAdded, &db,
                                                           [&](const ThingId &, uint sessionId) {
        // On a fresh file ids start at 1 and rounds run in order, so session id 11 is index 10.
        const SessionValues values = sessionValues(int(sessionId) - 1);
        for (int update = 0; update < energyUpdatesPerSession; ++update) {
            const QDateTime time = QDateTime::fromSecsSinceEpoch(values.updateTime(update));
            if (update % 2 == 0)
                db.logSessionEnergy(sessionId, time, values.meterAt(update) - values.energyStart);
            else
                db.logTotalEnergyConsumed(sessionId, time, values.meterAt(update));
        }
        db.finishSession(sessionId, carId, QStringLiteral("Car"), QDateTime::fromSecsSinceEpoch(values.end()),
                         values.energyEnd());
        // Ends the chain after the round's last session; first 10 with count 10 starts indexes 10
        // to 19.
        if (next < first + count)
            startSession();
    });
    const QMetaObject::Connection done = QObject::connect(&db, &ChargingSessionsDatabase::databaseSessionFinished,
                                                          &db, [&] {
        // The round ends only when every finish is confirmed, so the time covers the store's
        // writes, not just the calls.
        if (++finished == count)
            loop.quit();
    });

    QElapsedTimer timer;
    timer.start();
    startSession();
    loop.exec();
    const double elapsed = timer.nsecsElapsed() / 1e6;
    // The handlers capture this call's locals by reference; disconnecting keeps later rounds'
    // signals from reaching them after return.
    QObject::disconnect(added);
    QObject::disconnect(done);
    return elapsed;
}

// The store's statements for a session, issued straight through the C API
// with statements prepared once.
class RawSessionWriter
{
public:
    // Builds the same schema and index as the store's file from the shared statements, then
    // prepares each statement once for all sessions.
    explicit RawSessionWriter(const QString &path)
        : m_db(openRaw(path))
    {
        execRaw(m_db, "PRAGMA foreign_keys = ON;");
        execRaw(m_db, "PRAGMA user_version = 2;");
        execRaw(m_db, schemaStatement);
        execRaw(m_db, indexStatement);
        m_insert = std::make_unique<RawStatement>(m_db, insertStatement);
        m_sessionEnergy = std::make_unique<RawStatement>(m_db, sessionEnergyStatement);
        m_totalEnergy = std::make_unique<RawStatement>(m_db, totalEnergyStatement);
        m_select = std::make_unique<RawStatement>(m_db, selectStatement);
        m_finish = std::make_unique<RawStatement>(m_db, finishStatement);
    }
    // Statements go first: members are destroyed only after this body, and sqlite3_close refuses a
    // connection that still has unfinalized statements.
    ~RawSessionWriter()
    {
        m_insert.reset();
        m_sessionEnergy.reset();
        m_totalEnergy.reset();
        m_select.reset();
        m_finish.reset();
        sqlite3_close(m_db);
    }

    // Synchronous: each writeSession returns after its statements have run, so the time is that of
    // count whole sessions.
    double runRound(int first, int count)
    {
        QElapsedTimer timer;
        timer.start();
        for (int index = first; index < first + count; ++index)
            writeSession(sessionValues(index));
        return timer.nsecsElapsed() / 1e6;
    }

private:
    void writeSession(const SessionValues &values)
    {
        RawStatement &insert = *m_insert;
        insert.bindText(1, values.chargerUuid);
        insert.bindText(2, QStringLiteral("Charger"));
        insert.bindText(3, QStringLiteral("SERIAL"));
        insert.bindText(4, values.carUuid);
        insert.bindText(5, QStringLiteral("Car"));
        // startTimestamp and lastUpdate both take the start; sessionEnergy starts at 0.
        sqlite3_bind_int64(insert.get(), 6, values.start);
        sqlite3_bind_int64(insert.get(), 7, values.start);
        sqlite3_bind_double(insert.get(), 8, values.energyStart);
        sqlite3_bind_int(insert.get(), 9, 0);
        insert.bindText(10, QStringLiteral("alice"));
        insert.bindText(11, QStringLiteral("Alice"));
        insert.bindText(12, QStringLiteral("sha256:tag"));
        // Columns 13 to 15, the trigger fields, are bound NULL.
        for (int column = 13; column <= 15; ++column)
            sqlite3_bind_null(insert.get(), column);
        insert.run();
        // The new row's id addresses every later statement of this session.
        const sqlite3_int64 sessionId = sqlite3_last_insert_rowid(m_db);

        for (int update = 0; update < energyUpdatesPerSession; ++update) {
            // For index 0: update 0 sets sessionEnergy 0.5 at start + 60, update 1 sets energyEnd
            // 1001.0 at start + 120.
            RawStatement &statement = update % 2 == 0 ? *m_sessionEnergy : *m_totalEnergy;
            sqlite3_bind_int64(statement.get(), 1, values.updateTime(update));
            sqlite3_bind_double(statement.get(), 2, update % 2 == 0 ? values.meterAt(update) - values.energyStart
                                                                     : values.meterAt(update));
            sqlite3_bind_int64(statement.get(), 3, sessionId);
            statement.run();
        }

        // The store reads the row back before it writes the end.
        sqlite3_stmt *select = m_select->get();
        sqlite3_bind_int64(select, 1, sessionId);
        double energyStart = 0;
        if (sqlite3_step(select) == SQLITE_ROW) {
            // Every column is fetched, as the store reads the whole row; the code takes column 10
            // as energyStart.
            for (int column = 0; column < sqlite3_column_count(select); ++column)
                sqlite3_column_value(select, column);
            energyStart = sqlite3_column_double(select, 10);
        }
        // The select stopped after one row, so it is reset before the next session binds it.
        sqlite3_reset(select);

        RawStatement &finish = *m_finish;
        // Rounded to four decimals; for index 0 this is 1010.5 - 1000 = 10.5.
        const double delta = std::round((values.energyEnd() - energyStart) * 10000.0) / 10000.0;
        // lastUpdate and endTimestamp both take the end time.
        sqlite3_bind_int64(finish.get(), 1, values.end());
        finish.bindText(2, values.carUuid);
        finish.bindText(3, QStringLiteral("Car"));
        sqlite3_bind_int64(finish.get(), 4, values.end());
        sqlite3_bind_double(finish.get(), 5, values.energyEnd());
        sqlite3_bind_double(finish.get(), 6, delta);
        sqlite3_bind_int64(finish.get(), 7, sessionId);
        finish.run();
    }

    sqlite3 *m_db = nullptr;
    std::unique_ptr<RawStatement> m_insert;
    std::unique_ptr<RawStatement> m_sessionEnergy;
    std::unique_ptr<RawStatement> m_totalEnergy;
    std::unique_ptr<RawStatement> m_select;
    std::unique_ptr<RawStatement> m_finish;
};

// Alternating rounds, so that both sides see the same disk: the cost of a
// sync drifts with whatever else the machine writes.
void compareWrites(const QString &storePath, const QString &rawPath, int sessions, int round)
{
    out() << sessions << " sessions per side, each: start, " << energyUpdatesPerSession
          << " energy updates, finish (read + update) = " << energyUpdatesPerSession + 3 << " statements;"
          << " store and raw alternate in rounds of " << round << Qt::endl;

    double storeMs = 0;
    double rawMs = 0;
    {
        ChargingSessionsDatabase store(storePath);
        RawSessionWriter raw(rawPath);
        for (int first = 0; first < sessions; first += round) {
            // The last round takes what's left: 25 sessions in rounds of 10 run 10, 10, 5.
            const int count = qMin(round, sessions - first);
            // Store then raw for the same indexes, so each pair of rounds writes the same
            // sessions, each to its own file.
            storeMs += runStoreRound(store, first, count);
            rawMs += raw.runRound(first, count);
        }
    }
    out() << "connection settings: store journal_mode=" << pragmaQt(storePath, QStringLiteral("PRAGMA journal_mode;"))
          << " synchronous=" << pragmaQt(storePath, QStringLiteral("PRAGMA synchronous;"));
    sqlite3 *raw = openRaw(rawPath);
    out() << "; raw journal_mode=" << pragmaRaw(raw, "PRAGMA journal_mode;")
          << " synchronous=" << pragmaRaw(raw, "PRAGMA synchronous;") << Qt::endl;
    sqlite3_close(raw);

    // 100 sessions give 2300 statements, the divisor for the per-statement figures.
    const int statements = sessions * (energyUpdatesPerSession + 3);
    out() << Qt::fixed << qSetRealNumberPrecision(1);
    out() << "store: " << storeMs << " ms (" << storeMs * 1000 / statements << " us per statement)" << Qt::endl;
    out() << "raw:   " << rawMs << " ms (" << rawMs * 1000 / statements << " us per statement)" << Qt::endl;
    out() << qSetRealNumberPrecision(3) << "ratio (store / raw): " << storeMs / rawMs << Qt::endl;
}

// The same read straight through the C API on a connection of its own,
// reading every column of every row.
QPair<double, int> timeRawRead(sqlite3 *db, const char *sql, const QList<qint64> &bindValues)
{
    // The timer includes preparing the statement; the RawStatement is finalized only after the
    // returned time is taken.
    QElapsedTimer timer;
    timer.start();
    int rows = 0;
    RawStatement statement(db, sql);
    for (int i = 0; i < bindValues.count(); ++i)
        sqlite3_bind_int64(statement.get(), i + 1, bindValues.at(i));
    while (sqlite3_step(statement.get()) == SQLITE_ROW) {
        // Every column is fetched, and text is converted to UTF-16, the form a QString holds.
        for (int column = 0; column < sqlite3_column_count(statement.get()); ++column) {
            if (sqlite3_column_type(statement.get(), column) == SQLITE_TEXT)
                sqlite3_column_text16(statement.get(), column);
            else
                sqlite3_column_value(statement.get(), column);
        }
        ++rows;
    }
    return { timer.nsecsElapsed() / 1e6, rows };
}

// Wall time from the call to the reply's finished(), with the rows it carried.
QPair<double, int> timeFetch(const std::function<FetchDataReply *()> &fetch)
{
    QEventLoop loop;
    QElapsedTimer timer;
    timer.start();
    FetchDataReply *reply = fetch();
    // Stays -1 unless finished() arrives.
    int rows = -1;
    QObject::connect(reply, &FetchDataReply::finished, &loop, [&] {
        rows = int(reply->sessions().count());
        loop.quit();
    });
    loop.exec();
    return { timer.nsecsElapsed() / 1e6, rows };
}

// Store and raw alternate, so that both see the same load; the first store
// run is what a start-up sees, the minimums are the least disturbed runs.
void compareReads(const QString &label, const std::function<FetchDataReply *()> &fetch, sqlite3 *raw,
                  const char *sql, const QList<qint64> &bindValues, int repeat)
{
    QList<double> storeMs;
    QList<double> rawMs;
    int storeRows = 0;
    int rawRows = 0;
    for (int run = 0; run < repeat; ++run) {
        const auto store = timeFetch(fetch);
        storeMs << store.first;
        // Row counts keep the last run's, printed beside the times to show what each side read.
        storeRows = store.second;
        const auto reference = timeRawRead(raw, sql, bindValues);
        rawMs << reference.first;
        rawRows = reference.second;
    }
    // Minimums take the least disturbed runs, medians the typical ones; the store's first run is
    // shown apart.
    const double storeMin = minimum(storeMs);
    const double rawMin = minimum(rawMs);
    out() << qSetRealNumberPrecision(1) << label << ": store first " << storeMs.first() << " ms, min " << storeMin
          << " ms, median " << median(storeMs) << " ms (" << storeRows << " sessions); raw min " << rawMin
          << " ms, median " << median(rawMs) << " ms (" << rawRows << " rows); ratio store / raw: min "
          << qSetRealNumberPrecision(2) << storeMin / rawMin << ", median " << median(storeMs) / median(rawMs)
          << Qt::endl;
}

}

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Session store benchmark"));
    parser.addHelpOption();
    parser.addOption({ QStringLiteral("sessions"), QStringLiteral("Sessions per side (default 100)."), QStringLiteral("n"), QStringLiteral("100") });
    parser.addOption({ QStringLiteral("rows"), QStringLiteral("Finished sessions in the large file (default 1000000)."), QStringLiteral("n"), QStringLiteral("1000000") });
    parser.addOption({ QStringLiteral("round"), QStringLiteral("Sessions per alternating round (default 10)."), QStringLiteral("n"), QStringLiteral("10") });
    parser.addOption({ QStringLiteral("dir"), QStringLiteral("Directory for the files (default: a temporary one)."), QStringLiteral("path") });
    parser.addOption({ QStringLiteral("large"), QStringLiteral("File of finished sessions to read; generated when missing (default: in --dir)."), QStringLiteral("path") });
    parser.addOption({ QStringLiteral("repeat"), QStringLiteral("Runs of each read (default 5)."), QStringLiteral("n"), QStringLiteral("5") });
    parser.addOption({ QStringLiteral("reads-only"), QStringLiteral("Skip the write comparison.") });
    parser.addOption({ QStringLiteral("debug"), QStringLiteral("Keep the store's debug output enabled.") });
    parser.process(app);

    if (!parser.isSet(QStringLiteral("debug")))
        QLoggingCategory::setFilterRules(QStringLiteral("ChargingSessions.debug=false"));
    const int sessions = parser.value(QStringLiteral("sessions")).toInt();
    const int rows = parser.value(QStringLiteral("rows")).toInt();
    const int round = parser.value(QStringLiteral("round")).toInt();
    const int repeat = parser.value(QStringLiteral("repeat")).toInt();
    // A zero round would never advance the write loop, and a zero repeat would leave the reads
    // without samples.
    if (sessions <= 0 || rows <= 0 || round <= 0 || repeat <= 0)
        fail(QStringLiteral("--sessions, --rows, --round and --repeat take a positive number"));

    const QTemporaryDir directory = scratchDirectory(parser, QStringLiteral("sessionstorebench"));
    const QString storePath = directory.filePath(QStringLiteral("store.sqlite"));
    const QString rawPath = directory.filePath(QStringLiteral("raw.sqlite"));

    out() << "files in " << directory.path() << "; " << timeZoneSetting() << Qt::endl;

    if (!parser.isSet(QStringLiteral("reads-only")))
        compareWrites(storePath, rawPath, sessions, round);

    const QString largePath = parser.isSet(QStringLiteral("large")) ? parser.value(QStringLiteral("large"))
                                                                     : directory.filePath(QStringLiteral("large.sqlite"));
    QElapsedTimer timer;
    timer.start();
    out() << Qt::fixed << qSetRealNumberPrecision(1);
    // A given or leftover large file is reused; only a missing one is generated, timed by this
    // timer.
    if (QFile::exists(largePath)) {
        out() << "reading " << largePath << Qt::endl;
    } else {
        generateFinishedSessions(largePath, rows);
        out() << "generated " << rows << " finished sessions in " << timer.elapsed() << " ms" << Qt::endl;
    }

    timer.restart();
    // Timed, as this open is what a restart pays, including any index the store adds on first
    // open.
    ChargingSessionsDatabase db(largePath);
    out() << "store opened in " << timer.elapsed() << " ms" << Qt::endl;
    // The raw side reads the same file on a connection of its own.
    sqlite3 *raw = openRaw(largePath);
    // No bind values: the open-session read takes every row without an end.
    compareReads(QStringLiteral("fetchOpenSessions"), [&] { return db.fetchOpenSessions(); }, raw,
                 "SELECT * FROM chargingSessions WHERE endTimestamp IS NULL;", {}, repeat);

    // The month comes from the start of the middle session, index rows / 2.
    const QDateTime monthStart = QDateTime::fromSecsSinceEpoch(firstSessionStart + qint64(rows / 2) * sessionSpacing);
    const QDate firstOfMonth(monthStart.date().year(), monthStart.date().month(), 1);
    // Midnight of the first of that month and of the next, in local time, which is why the time
    // zone setting is printed.
    const QDateTime from(firstOfMonth, QTime(0, 0));
    const QDateTime to(firstOfMonth.addMonths(1), QTime(0, 0));
    // The store gets an empty charger list, the raw statement filters on no charger, and both take
    // the same bounds in seconds.
    compareReads(QStringLiteral("fetchReportSessions (%1, all chargers)").arg(firstOfMonth.toString(QStringLiteral("yyyy-MM"))),
                 [&] { return db.fetchReportSessions({}, false, from, to); }, raw,
                 "SELECT * FROM chargingSessions WHERE endTimestamp IS NOT NULL AND endTimestamp >= ? AND endTimestamp < ? "
                 "ORDER BY endTimestamp DESC;", { from.toSecsSinceEpoch(), to.toSecsSinceEpoch() }, repeat);
    // The raw connection closes here; db closes when main returns.
    sqlite3_close(raw);
    return 0;
}
