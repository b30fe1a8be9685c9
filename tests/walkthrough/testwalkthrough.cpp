// The README's walkthrough as a newcomer follows it: its first command block
// starts run.sh (in the background here, on a data directory and ports of this
// test, without building), and every later block runs in order in one bash
// session, so the variables and functions of one block serve the next. Each
// command must succeed, the session must show up in the tool and over D-Bus,
// the report must land in the spool, the statement of the car's month must
// be printed and written as a PDF, and stopping run.sh must leave no process
// of the stack behind.

#include <childprocess.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

namespace {

const int stackStartTimeoutMs = 180000;
const int walkTimeoutMs = 300000;
const int stopTimeoutMs = 60000;
const QString blockMarker = QStringLiteral("@@walkthrough block ");

// The ```sh blocks between the walkthrough's marker comments, in order.
QStringList walkthroughBlocks(const QString &readme)
{
    const qsizetype begin = readme.indexOf(QStringLiteral("<!-- walkthrough -->"));
    const qsizetype end = readme.indexOf(QStringLiteral("<!-- /walkthrough -->"));
    if (begin < 0 || end < begin)
        return {};
    const QString section = readme.mid(begin, end - begin);
    static const QRegularExpression block(QStringLiteral("^```sh\\n(.*?)^```$"),
                                          QRegularExpression::MultilineOption
                                                  | QRegularExpression::DotMatchesEverythingOption);
    QStringList blocks;
    for (auto it = block.globalMatch(section); it.hasNext();)
        blocks.append(it.next().captured(1).trimmed());
    return blocks;
}

quint16 freePort()
{
    QTcpServer server;
    return server.listen(QHostAddress::LocalHost) ? server.serverPort() : 0;
}

// Processes whose command line names the path: the stack started on this
// test's directory, and nothing else.
QList<qint64> processesMentioning(const QString &path)
{
    QList<qint64> pids;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool isPid = false;
        const qint64 pid = entry.toLongLong(&isPid);
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(entry));
        if (!isPid || pid == QCoreApplication::applicationPid() || !cmdline.open(QIODevice::ReadOnly))
            continue;
        if (QString::fromLocal8Bit(cmdline.readAll()).contains(path))
            pids.append(pid);
    }
    return pids;
}

// The output of each block, told apart by the markers the session prints.
QStringList blockOutputs(const QString &output, qsizetype blockCount)
{
    QStringList outputs(blockCount);
    const QStringList parts = output.split(blockMarker);
    for (const QString &part : parts.mid(1)) {
        const qsizetype newline = part.indexOf(QLatin1Char('\n'));
        const int index = part.left(newline).toInt();
        if (index >= 0 && index < blockCount)
            outputs[index] = part.mid(newline + 1);
    }
    return outputs;
}

}

class TestWalkthrough : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void walkthrough();

private:
    bool startStack();
    void secondStartTouchesNothing();
    QString sessionScript() const;
    int blockContaining(const QString &command) const;
    QStringList spooledReports() const;
    void stopStack();

    QStringList m_blocks;
    QTemporaryDir m_directory;
    quint16 m_port = 0;
    QProcess m_stack;
    QProcess m_session;
};

void TestWalkthrough::initTestCase()
{
    QFile readme(QStringLiteral(ZENQO_SOURCE_DIR "/README.md"));
    QVERIFY2(readme.open(QIODevice::ReadOnly), qPrintable(readme.errorString()));
    m_blocks = walkthroughBlocks(QString::fromUtf8(readme.readAll()));
    QVERIFY2(m_blocks.count() > 1, "README.md has no walkthrough blocks between its marker comments");
    // Started in the background with the test's ports added: one command line alone.
    QCOMPARE(m_blocks.constFirst(), QStringLiteral("./run.sh"));
    QVERIFY(m_directory.isValid());
}

void TestWalkthrough::cleanup()
{
    stopStack();
}

void TestWalkthrough::walkthrough()
{
    QVERIFY(startStack());
    secondStartTouchesNothing();

    QFile script(m_directory.filePath(QStringLiteral("walkthrough.sh")));
    QVERIFY(script.open(QIODevice::WriteOnly) && script.write(sessionScript().toUtf8()) > 0);
    script.close();
    m_session.setProcessChannelMode(QProcess::MergedChannels);
    m_session.setWorkingDirectory(m_directory.path());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The walkthrough points the shell at the bus itself.
    environment.remove(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"));
    m_session.setProcessEnvironment(environment);
    endWithParent(m_session);
    m_session.start(QStringLiteral("bash"), { script.fileName() });
    QVERIFY(m_session.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(m_session.state() == QProcess::NotRunning, walkTimeoutMs);

    const QString output = QString::fromUtf8(m_session.readAll());
    const QStringList outputs = blockOutputs(output, m_blocks.count());
    QVERIFY2(m_session.exitStatus() == QProcess::NormalExit && m_session.exitCode() == 0,
             qPrintable(QStringLiteral("a walkthrough command failed:\n%1").arg(output)));
    QVERIFY2(output.contains(blockMarker + QStringLiteral("end")), qPrintable(output));

    const QString list = outputs.value(blockContaining(QStringLiteral("chargingsessions list")));
    QVERIFY2(list.contains(QStringLiteral("Garage wallbox")) && list.contains(QStringLiteral("Family car")), qPrintable(list));
    const QString bus = outputs.value(blockContaining(QStringLiteral("GetSessions")));
    QVERIFY2(bus.contains(QStringLiteral("'carName': <'Family car'>")), qPrintable(bus));
    const QString sent = outputs.value(blockContaining(QStringLiteral("ChargingSessions.SendReport")));
    QVERIFY2(sent.contains(QStringLiteral("ChargingSessionsErrorNoError")), qPrintable(sent));

    // The statement of the car's month, printed and as a PDF that pdftotext reads back in the same block.
    const QString statement = outputs.value(blockContaining(QStringLiteral("chargingsessions statement")));
    for (const QString &expected : {QStringLiteral("Car:       Family car"), QStringLiteral("Driver:    Anna Berger"),
                                    QStringLiteral("Garage wallbox, serial number WB-2026-0001"),
                                    QStringLiteral("Sessions:  1"), QStringLiteral("Amount:    0."),
                                    QStringLiteral("wrote the statement to statement.pdf"),
                                    QStringLiteral("kWh per day")})
        QVERIFY2(statement.contains(expected), qPrintable(expected + " missing in:\n" + statement));
    QCOMPARE(statement.count(QStringLiteral("Statement of home charging for a company car")), 2);
    QVERIFY(QFile::exists(m_directory.filePath(QStringLiteral("statement.pdf"))));

    const QStringList reports = spooledReports();
    QCOMPARE(reports.count(), 1);
    QFile report(reports.constFirst());
    QVERIFY(report.open(QIODevice::ReadOnly));
    const QString csv = QString::fromUtf8(report.readAll());
    QVERIFY2(csv.contains(QStringLiteral(";Garage wallbox;WB-2026-0001;Family car;")), qPrintable(csv));

    const QString var = m_directory.filePath(QStringLiteral("var"));
    QVERIFY(!processesMentioning(var).isEmpty());
    m_stack.terminate();
    QTRY_VERIFY_WITH_TIMEOUT(m_stack.state() == QProcess::NotRunning, stopTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(processesMentioning(var).isEmpty(), stopTimeoutMs);
}

// run.sh in the background, on this test's build tree, data directory and
// free ports; ready once it says so.
bool TestWalkthrough::startStack()
{
    // The walkthrough's paths are relative to the checkout: here they are the
    // test's directory, with the build tree under the name people have.
    if (!QDir(m_directory.path()).mkdir(QStringLiteral("var"))
            || !QFile::link(QStringLiteral(ZENQO_BUILD_DIR), m_directory.filePath(QStringLiteral("build")))) {
        qWarning("Cannot prepare %s", qPrintable(m_directory.path()));
        return false;
    }
    m_port = freePort();
    const quint16 mailPort = freePort();
    if (!m_port || !mailPort || m_port == mailPort)
        return false;

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ZENQO_VAR_DIR"), m_directory.filePath(QStringLiteral("var")));
    environment.insert(QStringLiteral("ZENQO_BUILD_DIR"), QStringLiteral(ZENQO_BUILD_DIR));
    environment.insert(QStringLiteral("ZENQO_SKIP_BUILD"), QStringLiteral("1"));
    environment.remove(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"));
    m_stack.setProcessEnvironment(environment);
    m_stack.setWorkingDirectory(QStringLiteral(ZENQO_SOURCE_DIR));
    m_stack.setProcessChannelMode(QProcess::MergedChannels);
    endWithParent(m_stack);
    // exec: the process this test signals is run.sh itself.
    m_stack.start(QStringLiteral("bash"), { QStringLiteral("-c"), QStringLiteral("exec %1 --port %2 --mail-port %3")
                                            .arg(m_blocks.constFirst()).arg(m_port).arg(mailPort) });

    QByteArray output;
    const bool ready = QTest::qWaitFor([this, &output] {
        output += m_stack.readAll();
        return output.contains("zenqod is running.") || m_stack.state() == QProcess::NotRunning;
    }, stackStartTimeoutMs);
    if (!ready || m_stack.state() != QProcess::Running) {
        qWarning("run.sh did not come up:\n%s", output.constData());
        return false;
    }
    return true;
}

// A newcomer who starts run.sh again in a second terminal: it must say the
// stack runs and leave the first one's bus and ports alone, which the
// walkthrough that follows then uses.
void TestWalkthrough::secondStartTouchesNothing()
{
    const QString busSocket = m_directory.filePath(QStringLiteral("var/bus/system_bus_socket"));
    const QDateTime socketCreated = QFileInfo(busSocket).birthTime();
    QProcess second;
    QProcessEnvironment environment = m_stack.processEnvironment();
    second.setProcessEnvironment(environment);
    second.setWorkingDirectory(QStringLiteral(ZENQO_SOURCE_DIR));
    second.start(QStringLiteral("bash"), {QStringLiteral("-c"), QStringLiteral("exec %1 --port %2 --mail-port %3")
                                          .arg(m_blocks.constFirst()).arg(freePort()).arg(freePort())});
    QVERIFY(second.waitForFinished(stopTimeoutMs));
    const QString error = QString::fromUtf8(second.readAllStandardError());
    QCOMPARE(second.exitCode(), 1);
    QVERIFY2(error.contains(QStringLiteral("is already running (run.sh, pid %1)").arg(m_stack.processId())),
             qPrintable(error));
    QCOMPARE(second.readAllStandardOutput(), QByteArray());
    QVERIFY(QFileInfo::exists(busSocket));
    QCOMPARE(QFileInfo(busSocket).birthTime(), socketCreated);
}

// One bash session: the blocks in order, each announced by a marker line, and
// stopping at the first command that fails. zenqo-rpc talks to this test's
// port rather than the default the README's readers have, and gives a report
// on a loaded machine more time than its default.
QString TestWalkthrough::sessionScript() const
{
    QString script = QStringLiteral("set -eo pipefail\n"
                                    "zenqo-rpc() { command zenqo-rpc --port %1 --timeout 60000 \"$@\"; }\n").arg(m_port);
    for (qsizetype i = 1; i < m_blocks.count(); ++i)
        script += QStringLiteral("echo '%1%2'\n%3\n").arg(blockMarker).arg(i).arg(m_blocks.at(i));
    script += QStringLiteral("echo '%1end'\n").arg(blockMarker);
    return script;
}

int TestWalkthrough::blockContaining(const QString &command) const
{
    for (qsizetype i = 1; i < m_blocks.count(); ++i) {
        if (m_blocks.at(i).contains(command))
            return int(i);
    }
    qWarning("No walkthrough block runs %s", qPrintable(command));
    return -1;
}

QStringList TestWalkthrough::spooledReports() const
{
    QStringList reports;
    QDirIterator it(m_directory.filePath(QStringLiteral("var/spool")), { QStringLiteral("*.csv") }, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        reports.append(it.next());
    return reports;
}

// Also after a failure: run.sh takes its children along on SIGTERM; whatever
// of this test's stack is still there after that is ended here.
void TestWalkthrough::stopStack()
{
    stopChildProcess(m_session, stopTimeoutMs);
    stopChildProcess(m_stack, stopTimeoutMs);
    const QList<qint64> leftovers = processesMentioning(m_directory.filePath(QStringLiteral("var")));
    for (qint64 pid : leftovers) {
        qWarning("Ending process %lld that run.sh left behind", pid);
        ::kill(pid_t(pid), SIGKILL);
    }
}

QTEST_GUILESS_MAIN(TestWalkthrough)
#include "testwalkthrough.moc"
