// Report benchmark: a profile report of every session of a file, from the
// store's query to the closed CSV file, against the sqlite3 shell writing the
// same rows of the same file as CSV, in the same run. Our side runs in a child
// process of its own, so that its peak memory is its own.

#include "benchsupport.h"
#include "chargingsessionsdatabase.h"
#include "csvreportwriter.h"
#include "fetchdatareply.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFutureWatcher>
#include <QLoggingCategory>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>
#include <QtConcurrent>

#include <sqlite3.h>


using namespace BenchSupport;

namespace {

// What the child reports of one report run.
struct ReportRun
{
    // Wall time in the child from the report query call to the writer's finish, in milliseconds.
    double milliseconds = 0;
    qint64 bytes = 0;
    // The child's peak resident set in KiB, -1 when /proc/self/status can't be read.
    qint64 peakKiB = 0;
    // Longest wait between two ticks of the 1 ms timer, or from the last tick to the loop's end.
    double longestTickGapMs = 0;
    // What CsvReportWriter::writeCsvReport returned.
    bool written = false;
};

// The part of the file a report covers: every session, by its end.
struct ReportScope
{
    // Every distinct charger id in the file, so the report filters by all of them.
    QStringList chargerIds;
    // Smallest end timestamp in seconds since the epoch, the inclusive lower bound.
    qint64 from = 0;
    // One past the largest end timestamp, so the exclusive upper bound still takes the last
    // session.
    qint64 to = 0;
    // Sessions with an end, the data lines both sides must write; left 0 in the child.
    int rows = 0;
};

// Reads VmHWM, Linux's high-water mark of resident memory for the calling process; -1 when the
// file won't open or has no such line.
qint64 peakResidentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        // The line reads like "VmHWM:   123456 kB": the first word after the six-character label
        // is the number in KiB.
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

// Builds the report query as one literal string for the sqlite3 shell, which gets no bound values;
// ids go in single quotes, so ids a and b give IN ('a', 'b').
QString sqliteStatement(const ReportScope &scope)
{
    QStringList quotedIds;
    for (const QString &id : scope.chargerIds)
        quotedIds << QLatin1Char('\'') + id + QLatin1Char('\'');
    // The statement the store builds for a report by chargers, values in place.
    return QStringLiteral("SELECT * FROM chargingSessions WHERE endTimestamp IS NOT NULL AND endTimestamp >= %1 AND "
                          "endTimestamp < %2 AND chargerUuid IN (%3) ORDER BY endTimestamp DESC;")
            .arg(scope.from).arg(scope.to).arg(quotedIds.join(QStringLiteral(", ")));
}

// Runs a one-column query and returns its first value as an integer, 0 when it yields no row; a
// failed prepare ends the program through fail.
qint64 singleValue(sqlite3 *db, const char *sql)
{
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK)
        fail(QString::fromUtf8(sqlite3_errmsg(db)));
    const qint64 value = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : 0;
    sqlite3_finalize(statement);
    return value;
}

ReportScope readScope(const QString &path)
{
    ReportScope scope;
    sqlite3 *db = openRaw(path);
    sqlite3_stmt *statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT DISTINCT chargerUuid FROM chargingSessions;", -1, &statement, nullptr);
    while (sqlite3_step(statement) == SQLITE_ROW)
        scope.chargerIds << QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(statement, 0)));
    sqlite3_finalize(statement);
    scope.from = singleValue(db, "SELECT MIN(endTimestamp) FROM chargingSessions;");
    // Example: a largest end of 1700003600 gives to = 1700003601, and endTimestamp < to keeps that
    // session.
    scope.to = singleValue(db, "SELECT MAX(endTimestamp) FROM chargingSessions;") + 1;
    // MIN and MAX skip NULL ends, so from and to span exactly the rows counted here, and the
    // report must hold all of them.
    scope.rows = int(singleValue(db, "SELECT COUNT(*) FROM chargingSessions WHERE endTimestamp IS NOT NULL;"));
    sqlite3_close(db);
    return scope;
}

// Our side, as the manager runs a profile job: the store's report query, then
// the CSV writer on the global pool watched by a future watcher, while a 1 ms
// timer shows how long the event loop is ever kept from turning.
ReportRun runReport(const QString &databasePath, const ReportScope &scope, const QString &csvPath)
{
    // Opened here in the child, so the store's connection counts towards the child's own peak
    // memory.
    ChargingSessionsDatabase db(databasePath);
    QList<ThingId> chargers;
    for (const QString &id : scope.chargerIds)
        chargers << ThingId(id);

    ReportRun run;
    QEventLoop loop;
    QElapsedTimer sinceTick;
    QTimer ticker;
    // PreciseTimer keeps the 1 ms interval to the millisecond, so a gap well above 1 ms means the
    // loop was held up.
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(1);
    QObject::connect(&ticker, &QTimer::timeout, &loop, [&] {
        // nsecsElapsed over 1e6 gives milliseconds with a fraction; the restart makes each gap run
        // from the previous tick.
        run.longestTickGapMs = qMax(run.longestTickGapMs, sinceTick.nsecsElapsed() / 1e6);
        sinceTick.restart();
    });
    QFutureWatcher<bool> watcher;

    QElapsedTimer timer;
    timer.start();
    // Both clocks and the ticker start before the query is issued, so any time the call itself
    // holds the loop is both timed and seen as a tick gap.
    sinceTick.start();
    ticker.start();
    FetchDataReply *reply = db.fetchReportSessions(chargers, true, QDateTime::fromSecsSinceEpoch(scope.from),
                                                   QDateTime::fromSecsSinceEpoch(scope.to));
    // The CSV writer starts only once the query's reply is in, on the global thread pool, so the
    // loop keeps turning while the file is written; a query error ends the program.
    QObject::connect(reply, &FetchDataReply::finished, &loop, [&] {
        if (reply->error() != ChargingSessionsManager::ChargingSessionsErrorNoError)
            fail(QStringLiteral("the report query failed"));
        watcher.setFuture(QtConcurrent::run(QThreadPool::globalInstance(), &CsvReportWriter::writeCsvReport, csvPath,
                                            reply->sessions()));
    });
    // Fires in the loop's thread after the writer's task ends; the time here covers query and
    // write, and quitting hands control back to runReport.
    QObject::connect(&watcher, &QFutureWatcher<bool>::finished, &loop, [&] {
        run.milliseconds = timer.nsecsElapsed() / 1e6;
        run.written = watcher.result();
        loop.quit();
    });
    loop.exec();
    ticker.stop();
    // Counts the stretch since the last tick too, so a stall just before the end isn't lost.
    run.longestTickGapMs = qMax(run.longestTickGapMs, sinceTick.nsecsElapsed() / 1e6);
    run.bytes = QFileInfo(csvPath).size();
    // Taken after the loop, so the high-water mark covers the query, the sessions in memory and
    // the write.
    run.peakKiB = peakResidentKiB();
    return run;
}

// Child side: rebuilds the scope from the hidden options, runs one report and prints one line,
// "result" and five space-separated values, for runChildReport to parse; exits 1 when the writer
// reported failure.
int runChild(const QCommandLineParser &parser)
{
    ReportScope scope;
    scope.chargerIds = parser.value(QStringLiteral("child-ids")).split(QLatin1Char(','));
    scope.from = parser.value(QStringLiteral("child-from")).toLongLong();
    scope.to = parser.value(QStringLiteral("child-to")).toLongLong();
    const ReportRun run = runReport(parser.value(QStringLiteral("file")), scope, parser.value(QStringLiteral("child-csv")));
    out() << "result " << run.milliseconds << ' ' << run.bytes << ' ' << run.peakKiB << ' ' << run.longestTickGapMs
          << ' ' << int(run.written) << Qt::endl;
    return run.written ? 0 : 1;
}

// Starts this same executable with --child and the scope, waits for it without a time limit and
// reads its result line; a crash or a missing line ends the program.
ReportRun runChildReport(const QString &databasePath, const ReportScope &scope, const QString &csvPath, bool debug)
{
    QStringList arguments { QStringLiteral("--child"), QStringLiteral("--file"), databasePath,
                            QStringLiteral("--child-ids"), scope.chargerIds.join(QLatin1Char(',')),
                            QStringLiteral("--child-from"), QString::number(scope.from),
                            QStringLiteral("--child-to"), QString::number(scope.to),
                            QStringLiteral("--child-csv"), csvPath };
    if (debug)
        arguments << QStringLiteral("--debug");
    QProcess child;
    // The child's stderr goes straight to ours, while its stdout is kept for the result line.
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), arguments);
    if (!child.waitForFinished(-1) || child.exitStatus() != QProcess::NormalExit)
        fail(QStringLiteral("the report run crashed"));
    const QList<QByteArray> lines = child.readAllStandardOutput().split('\n');
    for (const QByteArray &line : lines) {
        const QList<QByteArray> fields = line.split(' ');
        // Other output lines are skipped; e.g. "result 812.3 4567890 95000 3.2 1" splits into the
        // six fields needed.
        if (fields.count() == 6 && fields.first() == "result") {
            ReportRun run;
            run.milliseconds = fields.at(1).toDouble();
            run.bytes = fields.at(2).toLongLong();
            run.peakKiB = fields.at(3).toLongLong();
            run.longestTickGapMs = fields.at(4).toDouble();
            run.written = fields.at(5) == "1";
            return run;
        }
    }
    fail(QStringLiteral("the report run printed no result"));
}

// Counts newlines in 1 MiB reads, so memory stays bounded on large files; -1 when the file can't
// be opened, and a last line without a newline isn't counted.
int lineCount(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    int lines = 0;
    while (!file.atEnd()) {
        const QByteArray block = file.read(1 << 20);
        lines += int(block.count('\n'));
    }
    return lines;
}

// The sqlite3 shell from its start to its exit, writing the rows to a file.
double runSqliteShell(const QString &shell, const QString &databasePath, const ReportScope &scope,
                      const QString &csvPath)
{
    // The shell's stdout goes straight into csvPath; timing starts before the process does, so
    // shell start-up is part of its figure.
    QProcess process;
    process.setStandardOutputFile(csvPath);
    QElapsedTimer timer;
    timer.start();
    // The statement is one argument passed without a command shell, so its quotes reach sqlite3
    // unchanged; -csv with ';' writes the rows as CSV.
    process.start(shell, { QStringLiteral("-csv"), QStringLiteral("-separator"), QStringLiteral(";"), databasePath,
                           sqliteStatement(scope) });
    if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        fail(QStringLiteral("sqlite3 failed: %1").arg(QString::fromLocal8Bit(process.readAllStandardError())));
    return timer.nsecsElapsed() / 1e6;
}

int runParent(const QCommandLineParser &parser)
{
    const QString shell = QStandardPaths::findExecutable(QStringLiteral("sqlite3"));
    if (shell.isEmpty())
        fail(QStringLiteral("the sqlite3 shell is missing (Debian package sqlite3)"));
    const int sessions = parser.value(QStringLiteral("sessions")).toInt();
    const int repeat = parser.value(QStringLiteral("repeat")).toInt();
    if (sessions <= 0 || repeat <= 0)
        fail(QStringLiteral("--sessions and --repeat take a positive number"));

    const QTemporaryDir directory = scratchDirectory(parser, QStringLiteral("reportbench"));
    // A file given by --file is used and kept; otherwise it lives in the scratch directory.
    const QString databasePath = parser.isSet(QStringLiteral("file")) ? parser.value(QStringLiteral("file"))
                                                                       : directory.filePath(QStringLiteral("sessions.sqlite"));
    out() << Qt::fixed << qSetRealNumberPrecision(1);
    // Generated only when missing, so a kept file is reused and generation is never part of a
    // run's time.
    if (!QFile::exists(databasePath)) {
        QElapsedTimer timer;
        timer.start();
        generateFinishedSessions(databasePath, sessions);
        out() << "generated " << sessions << " finished sessions in " << timer.elapsed() << " ms" << Qt::endl;
    }
    {
        // The first open adds the store's indexes; no run should pay for that.
        ChargingSessionsDatabase db(databasePath);
    }
    const ReportScope scope = readScope(databasePath);
    out() << "file " << databasePath << ": report of " << scope.rows << " sessions by " << scope.chargerIds.count()
          << " chargers; " << timeZoneSetting() << "; " << repeat << " runs, ours and sqlite3 alternating" << Qt::endl;

    QList<double> oursMs;
    QList<double> shellMs;
    qint64 peakKiB = 0;
    double longestTickGapMs = 0;
    // Each run does ours, then the shell's, on the same file, so both see the same machine load;
    // each CSV is counted and deleted straight after.
    for (int run = 1; run <= repeat; ++run) {
        const QString ourCsv = directory.filePath(QStringLiteral("report-%1.csv").arg(run));
        const ReportRun ours = runChildReport(databasePath, scope, ourCsv, parser.isSet(QStringLiteral("debug")));
        const int ourLines = lineCount(ourCsv);
        QFile::remove(ourCsv);
        // Ours writes a header line and one line per session: 100000 sessions must give 100001
        // lines.
        if (!ours.written || ourLines != scope.rows + 1)
            fail(QStringLiteral("our report has %1 lines, not a header and %2 sessions").arg(ourLines).arg(scope.rows));

        const QString shellCsv = directory.filePath(QStringLiteral("sqlite3-%1.csv").arg(run));
        const double shellMilliseconds = runSqliteShell(shell, databasePath, scope, shellCsv);
        const int shellLines = lineCount(shellCsv);
        const qint64 shellBytes = QFileInfo(shellCsv).size();
        QFile::remove(shellCsv);
        // The shell prints no header without -header, so it must give exactly one line per
        // session.
        if (shellLines != scope.rows)
            fail(QStringLiteral("sqlite3 wrote %1 lines, not %2").arg(shellLines).arg(scope.rows));

        out() << "run " << run << ": ours " << ours.milliseconds << " ms (" << ours.bytes << " bytes, peak "
              << ours.peakKiB / 1024.0 << " MiB, longest tick gap " << ours.longestTickGapMs << " ms); sqlite3 "
              << shellMilliseconds << " ms (" << shellBytes << " bytes)" << Qt::endl;
        oursMs << ours.milliseconds;
        shellMs << shellMilliseconds;
        // Memory and tick gap keep the worst run; times keep every run for the median and minimum.
        peakKiB = qMax(peakKiB, ours.peakKiB);
        longestTickGapMs = qMax(longestTickGapMs, ours.longestTickGapMs);
    }

    out() << "ours: median " << median(oursMs) << " ms, min " << minimum(oursMs) << " ms" << Qt::endl;
    out() << "sqlite3: median " << median(shellMs) << " ms, min " << minimum(shellMs) << " ms" << Qt::endl;
    // The targets are only printed: runParent returns 0 whatever the ratios, memory and gaps come
    // to.
    out() << qSetRealNumberPrecision(2) << "ratio ours / sqlite3: median " << median(oursMs) / median(shellMs)
          << ", min " << minimum(oursMs) / minimum(shellMs) << " (target at most 1.5)" << Qt::endl;
    out() << qSetRealNumberPrecision(1) << "peak resident memory of our run: " << peakKiB / 1024.0
          << " MiB (target under 200)" << Qt::endl;
    out() << "longest gap between 1 ms timer ticks during our run: " << longestTickGapMs << " ms (target under 50)"
          << Qt::endl;
    return 0;
}

}

// One executable plays both roles: without --child it is the parent that measures, with it the
// measured child.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Report benchmark"));
    parser.addHelpOption();
    parser.addOption({ QStringLiteral("sessions"), QStringLiteral("Finished sessions in the generated file (default 100000)."), QStringLiteral("n"), QStringLiteral("100000") });
    parser.addOption({ QStringLiteral("repeat"), QStringLiteral("Runs of each side (default 3)."), QStringLiteral("n"), QStringLiteral("3") });
    parser.addOption({ QStringLiteral("dir"), QStringLiteral("Directory for the files (default: a temporary one)."), QStringLiteral("path") });
    parser.addOption({ QStringLiteral("file"), QStringLiteral("Session file to report on; generated when missing."), QStringLiteral("path") });
    parser.addOption({ QStringLiteral("debug"), QStringLiteral("Keep the plugin's debug output enabled.") });
    // How the parent starts its measured child.
    QList<QCommandLineOption> childOptions {
        { QStringLiteral("child"), QString() },
        { QStringLiteral("child-ids"), QString(), QStringLiteral("ids") },
        { QStringLiteral("child-from"), QString(), QStringLiteral("seconds") },
        { QStringLiteral("child-to"), QString(), QStringLiteral("seconds") },
        { QStringLiteral("child-csv"), QString(), QStringLiteral("path") }
    };
    // Hidden from --help, as only runChildReport sets them.
    for (QCommandLineOption &option : childOptions) {
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }
    parser.process(app);

    // The parent passes --debug on to the child, so both log the same way.
    if (!parser.isSet(QStringLiteral("debug")))
        QLoggingCategory::setFilterRules(QStringLiteral("ChargingSessions.debug=false"));
    return parser.isSet(QStringLiteral("child")) ? runChild(parser) : runParent(parser);
}
