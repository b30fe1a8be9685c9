// Export benchmark: `chargingsessions export` of a store of a million
// sessions, which the service cannot send in one reply, through a private
// system bus, against the sqlite3 shell writing the same rows of the same
// file as CSV, in the same run. Also the largest reply the service sends.

#include "benchserviceprocess.h"
#include "benchsupport.h"
#include "chargingsessionsdbusnames.h"
#include "chargingsessionsdbusreplysize.h"
#include "childprocess.h"
#include "privatesystembus.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QProcess>
#include <QStandardPaths>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

// Lets posix_spawn hand this process's environment to the children, TZ included, which the shell's
// localtime conversions read.
extern char **environ;

using namespace BenchSupport;

namespace {

// Ten minutes in ms, so that replies over large ranges and refusals both have time to arrive.
const int callTimeoutMs = 600000;

// When answered is false, the service returned an error instead of sessions, and sessions holds
// the count taken from the error text.
struct Reply
{
    bool answered = false;
    // Those of the reply, or those the refusal named.
    int sessions = 0;
    // The sum of ChargingSessionsDBusReplySize::ofSessionMap over the received maps; it stays 0 on
    // a refusal.
    qint64 bytes = 0;
    double milliseconds = 0;
};

// GetSessions for every session that starts at the given row or later.
Reply callFromRow(int row)
{
    QDBusMessage call = QDBusMessage::createMethodCall(QLatin1String(ChargingSessionsDBusNames::serviceName),
                                                       QLatin1String(ChargingSessionsDBusNames::objectPath),
                                                       QLatin1String(ChargingSessionsDBusNames::interfaceName),
                                                       QStringLiteral("GetSessions"));
    // Generated starts grow with the row, so calling from row r asks for rows - r sessions. With
    // 1,000,000 rows, row 999000 asks for 1000 sessions.
    call.setArguments({ QStringList(), qint64(firstSessionStart + qint64(row) * sessionSpacing), qint64(0), QString(),
                        QString(), QString() });
    QElapsedTimer timer;
    timer.start();
    const QDBusMessage reply = QDBusConnection::systemBus().call(call, QDBus::Block, callTimeoutMs);
    Reply result;
    // Covers only the blocking round trip, not the size accounting that follows.
    result.milliseconds = timer.nsecsElapsed() / 1e6;
    if (reply.type() != QDBusMessage::ReplyMessage) {
        // A refusal names its session count in the error text. A negative result means some other
        // error, which ends the run.
        result.sessions = int(ChargingSessionsDBusReplySize::sessionCountOfMessage(reply.errorMessage()));
        if (result.sessions < 0)
            fail(QStringLiteral("GetSessions failed: %1").arg(reply.errorMessage()));
        return result;
    }
    result.answered = true;
    // Each element arrives as a variant holding marshalled data, so every element is converted
    // with qdbus_cast.
    const QVariantList elements = qdbus_cast<QVariantList>(reply.arguments().value(0));
    result.sessions = int(elements.count());
    for (const QVariant &element : elements)
        result.bytes += ChargingSessionsDBusReplySize::ofSessionMap(qdbus_cast<QVariantMap>(element));
    return result;
}

struct ChildRun
{
    double milliseconds = 0;
    double peakMiB = 0;
};

// Started and waited for here, so that its resource usage is its own.
ChildRun runChild(const QStringList &command, const QString &outputPath)
{
    QList<QByteArray> arguments;
    for (const QString &argument : command)
        arguments << argument.toLocal8Bit();
    // The argv pointers point into the QByteArrays of arguments, which stay alive until this
    // function returns and so outlast posix_spawn.
    QList<char *> argv;
    for (QByteArray &argument : arguments)
        argv << argument.data();
    argv << nullptr;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // An empty outputPath leaves the child's standard output inherited. Otherwise descriptor 1 is
    // opened on the file, created or truncated.
    if (!outputPath.isEmpty())
        posix_spawn_file_actions_addopen(&actions, 1, QFile::encodeName(outputPath).constData(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    QElapsedTimer timer;
    timer.start();
    pid_t pid = 0;
    // posix_spawn does no PATH lookup, so the first element of command must be a path. The shell's
    // path comes from findExecutable and the tool's from the build.
    const int spawned = posix_spawn(&pid, argv.constFirst(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        fail(QStringLiteral("cannot start %1").arg(command.constFirst()));
    int status = 0;
    rusage usage {};
    // wait4 returns this child's own resource usage. A failed wait, a signal or any non-zero exit
    // ends the run.
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail(QStringLiteral("%1 failed").arg(command.join(QLatin1Char(' '))));
    // ru_maxrss is in kilobytes on Linux, so dividing by 1024 gives MiB.
    return { timer.nsecsElapsed() / 1e6, usage.ru_maxrss / 1024.0 };
}

qint64 lineCount(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        fail(QStringLiteral("cannot read %1").arg(path));
    qint64 lines = 0;
    while (!file.atEnd())
        lines += file.read(1 << 20).count('\n');
    return lines;
}

// The report's 16 columns, formatted as the report formats them, in the order
// of a single GetSessions reply.
const char *const shellStatement =
    "SELECT row_number() OVER (ORDER BY startTimestamp DESC, id ASC), id, chargerName, chargerSerialNumber, carName, "
    "strftime('%Y.%m.%d %H:%M', startTimestamp, 'unixepoch', 'localtime'), "
    "strftime('%Y.%m.%d %H:%M', endTimestamp, 'unixepoch', 'localtime'), "
    "replace(printf('%.4f', sessionEnergy), '.', ','), replace(printf('%.4f', energyStart), '.', ','), "
    "replace(printf('%.4f', energyEnd), '.', ','), authorizedUsername, authorizedDisplayName, authorizedTagHash, "
    "triggerUsername, triggerDisplayName, triggerSourceName FROM chargingSessions WHERE endTimestamp IS NOT NULL "
    "ORDER BY startTimestamp DESC, id ASC;";

// The largest reply: from the size of a small one, the number of sessions
// the budget should take, then the exact edge between answered and refused.
Reply largestReply(int rows, int *smallestRefused)
{
    // rows - 1000 as the start row asks for exactly the last 1000 sessions.
    const Reply sample = callFromRow(rows - 1000);
    // qMax keeps the division defined when the sample came back empty.
    const qint64 perSession = sample.bytes / qMax(1, sample.sessions);
    // Both bounds are start rows, and fewer sessions come from a higher row, so answered lies
    // above refused. If the budget takes 200000 sessions and there are 1,000,000 rows, answered is
    // 810000 (190000 sessions) and refused is 790000 (210000 sessions).
    int answered = qMax(0, rows - int(ChargingSessionsDBusReplySize::replyBudget / perSession * 95 / 100));
    int refused = qMax(0, rows - int(ChargingSessionsDBusReplySize::replyBudget / perSession * 105 / 100));
    // The search below needs answered to really be answered and refused to really be refused;
    // otherwise the estimate is off and the run ends.
    if (!callFromRow(answered).answered || callFromRow(refused).answered)
        fail(QStringLiteral("the edge of the budget is not where the sample's size puts it"));
    // Bisection that keeps this rule: the row held in answered was answered, and the row held in
    // refused was refused. It stops when the two rows are adjacent, so the two replies differ by
    // exactly one session.
    while (answered - refused > 1) {
        const int middle = refused + (answered - refused) / 2;
        (callFromRow(middle).answered ? answered : refused) = middle;
    }
    *smallestRefused = callFromRow(refused).sessions;
    // Called once more at the edge to return that reply's full figures.
    return callFromRow(answered);
}

int run(const QCommandLineParser &parser)
{
    const int rows = parser.value(QStringLiteral("sessions")).toInt();
    const int repeat = parser.value(QStringLiteral("repeat")).toInt();
    if (rows < 100000 || repeat <= 0)
        fail(QStringLiteral("--sessions takes 100000 or more, --repeat a positive number"));
    const QString shell = QStandardPaths::findExecutable(QStringLiteral("sqlite3"));
    if (shell.isEmpty())
        fail(QStringLiteral("the sqlite3 shell is missing (Debian package sqlite3)"));

    PrivateSystemBus bus;
    if (!bus.start())
        fail(bus.errorString());
    // The directory and everything in it go when run returns.
    const QTemporaryDir directory = scratchDirectory(parser, QStringLiteral("exportbench"));
    const QString dataDirectory = directory.filePath(QStringLiteral("data"));
    const QString databasePath = storeFileOfDataDirectory(dataDirectory);

    out() << Qt::fixed << qSetRealNumberPrecision(1);
    QElapsedTimer generation;
    generation.start();
    // The charger ids it returns are not needed here.
    generateFinishedSessions(databasePath, rows);
    out() << "generated " << rows << " finished sessions, one every " << sessionSpacing << " s, in "
          << generation.elapsed() << " ms; " << timeZoneSetting() << Qt::endl;

    QProcess service;
    startBenchService(&service, QStringLiteral(ZENQO_SESSIONS_BENCH_SERVICE), dataDirectory, false);

    // From row 0, the call asks for the whole store, which the service must refuse for the
    // benchmark to go on.
    const Reply whole = callFromRow(0);
    if (whole.answered)
        fail(QStringLiteral("the service sent all %1 sessions in one reply").arg(whole.sessions));
    out() << "GetSessions of all " << rows << " sessions refused in " << whole.milliseconds << " ms" << Qt::endl;
    int smallestRefused = 0;
    const Reply largest = largestReply(rows, &smallestRefused);
    out() << "largest reply: " << largest.sessions << " sessions (" << smallestRefused << " refused), at most "
          << largest.bytes / 1048576.0 << " MiB of the " << ChargingSessionsDBusReplySize::replyBudget / 1048576.0
          << " MiB budget (" << double(largest.bytes) / largest.sessions << " bytes a session), answered in "
          << largest.milliseconds << " ms" << Qt::endl;

    QList<double> toolMs;
    QList<double> shellMs;
    QList<double> toolMiB;
    QList<double> shellMiB;
    // The tool and the shell run one after the other in each round, so drift in machine load falls
    // on both.
    for (int round = 0; round < repeat; ++round) {
        const QString toolCsv = directory.filePath(QStringLiteral("tool-%1.csv").arg(round));
        const QString shellCsv = directory.filePath(QStringLiteral("sqlite3-%1.csv").arg(round));
        // The tool is given its output path as an argument, so its standard output is not
        // redirected. The shell's output goes to its CSV through runChild.
        const ChildRun tool = runChild({ QStringLiteral(ZENQO_CHARGINGSESSIONS_TOOL), QStringLiteral("export"), toolCsv },
                                       QString());
        const ChildRun reference = runChild({ shell, QStringLiteral("-csv"), QStringLiteral("-separator"),
                                              QStringLiteral(";"), databasePath, QLatin1String(shellStatement) },
                                            shellCsv);
        // The tool's file must hold one more line than the shell's, which has one line per
        // session.
        if (lineCount(toolCsv) != rows + 1 || lineCount(shellCsv) != rows)
            fail(QStringLiteral("the tool or sqlite3 did not write every session"));
        out() << "round " << round + 1 << ": chargingsessions export " << tool.milliseconds << " ms, peak "
              << tool.peakMiB << " MiB; sqlite3 " << reference.milliseconds << " ms, peak " << reference.peakMiB
              << " MiB" << Qt::endl;
        toolMs << tool.milliseconds;
        shellMs << reference.milliseconds;
        toolMiB << tool.peakMiB;
        shellMiB << reference.peakMiB;
        // Removed each round, so the disk holds at most one pair of CSV files at a time.
        QFile::remove(toolCsv);
        QFile::remove(shellCsv);
    }
    out() << "chargingsessions export: median " << median(toolMs) << " ms, peak " << median(toolMiB) << " MiB"
          << Qt::endl;
    out() << "sqlite3 shell:           median " << median(shellMs) << " ms, peak " << median(shellMiB) << " MiB"
          << Qt::endl;
    // Ratios of the medians: above 1 means the tool took longer or peaked higher than sqlite3.
    out() << qSetRealNumberPrecision(2) << "ratio export / sqlite3: time " << median(toolMs) / median(shellMs)
          << ", peak memory " << median(toolMiB) / median(shellMiB) << Qt::endl;
    stopChildProcess(service, 3000);
    return 0;
}

}

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("chargingsessions export benchmark"));
    parser.addHelpOption();
    parser.addOption({ QStringLiteral("sessions"), QStringLiteral("Finished sessions in the store (default 1000000)."), QStringLiteral("n"), QStringLiteral("1000000") });
    parser.addOption({ QStringLiteral("repeat"), QStringLiteral("Export rounds, the tool and sqlite3 alternating (default 1)."), QStringLiteral("n"), QStringLiteral("1") });
    parser.addOption({ QStringLiteral("dir"), QStringLiteral("Directory for the files (default: a temporary one)."), QStringLiteral("path") });
    parser.process(app);
    // Silences the ChargingSessions debug category in this process.
    QLoggingCategory::setFilterRules(QStringLiteral("ChargingSessions.debug=false"));
    return run(parser);
}
