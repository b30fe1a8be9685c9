/*
 * Installs the build into a temporary staging directory with cmake --install and DESTDIR, then
 * checks the staged tree as a package would hold it. initTestCase runs the install once, and every
 * later slot reads the same m_stage, so each of them depends on that install having succeeded. The
 * checks go from the exact list of staged files, through how ldd and readelf resolve each ELF
 * file's libraries and search path, to running the staged tool and the staged daemon with no hints
 * at the build tree in their environment. run() wraps each child process and collects its exit
 * state and both output streams.
 */
#include "privatesystembus.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QScopeGuard>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Milliseconds allowed for a child to start, or for the daemon to report that it listens; run()
// gives a child five times this, 150 s, to finish.
const int waitTimeout = 30000;
// The install prefix without its leading slash: initTestCase passes "/usr" to cmake, and staged()
// builds paths as stage root plus "usr/...".
const QString prefix = QStringLiteral("usr");

// Outcome of one child process. The defaults (-1 and CrashExit) stay when the process never
// started, so a check for NormalExit with code 0 fails then, and errors holds the start error.
struct Run
{
    int exitCode = -1;
    QProcess::ExitStatus exitStatus = QProcess::CrashExit;
    QByteArray output;
    QByteArray errors;
};

// The environment of an installed program: nothing that would let it find
// libraries or plugins of the build tree.
QProcessEnvironment installedEnvironment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("LD_LIBRARY_PATH"));
    environment.remove(QStringLiteral("ZENQO_ENERGY_PLUGINS_EXTRA_PATH"));
    environment.remove(QStringLiteral("QT_PLUGIN_PATH"));
    return environment;
}

// Runs a program to its end and returns its exit state and both captured streams. Output is read
// only after the process has ended, so until then it stays buffered in the QProcess.
Run run(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    Run result;
    if (!process.waitForStarted(waitTimeout)) {
        result.errors = process.errorString().toUtf8();
        return result;
    }
    // A child still running after five times waitTimeout is killed; the wait that follows lets the
    // kill take effect before the exit state is read.
    if (!process.waitForFinished(5 * waitTimeout))
        process.kill();
    process.waitForFinished();
    result.exitCode = process.exitCode();
    result.exitStatus = process.exitStatus();
    result.output = process.readAllStandardOutput();
    result.errors = process.readAllStandardError();
    return result;
}

// True only when the file opens and its first four bytes are the ELF magic number; short or
// unreadable files give false and are skipped as non-binaries.
bool isElf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) && file.read(4) == QByteArray("\x7f" "ELF", 4);
}

}

// The slots run in declaration order after initTestCase, all against the one staged install in
// m_stage, which QTemporaryDir removes when the test object is destroyed.
class TestInstall : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();

    void installsExactlyTheDeliverables();
    void installedBinariesResolveTheirLibrariesInTheStage();
    void installedToolRuns();
    void installedDaemonLoadsTheInstalledPlugin();

private:
    // Maps a path relative to the prefix to its absolute path in the stage; an empty path gives
    // the prefix directory itself.
    QString staged(const QString &relativePath) const;

    QTemporaryDir m_stage;
};

QString TestInstall::staged(const QString &relativePath) const
{
    return m_stage.filePath(prefix + QLatin1Char('/') + relativePath);
}

// DESTDIR makes cmake put every file under the temporary directory while it is configured for the
// /usr prefix, so nothing is written to the real system. A failed check here skips all the test
// functions, with cmake's output as the message.
void TestInstall::initTestCase()
{
    QVERIFY(m_stage.isValid());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DESTDIR"), m_stage.path());
    const Run install = run(QStringLiteral(ZENQO_CMAKE_COMMAND),
                            { QStringLiteral("--install"), QStringLiteral(ZENQO_BUILD_DIR),
                              QStringLiteral("--prefix"), QLatin1Char('/') + prefix },
                            environment);
    QVERIFY2(install.exitStatus == QProcess::NormalExit && install.exitCode == 0,
             (install.output + install.errors).constData());
}

// Compares the sorted list of every staged file with a list built from the configured
// deliverables, so a missing file and an extra file both fail. For example, with bin directory
// "bin" the tool is expected at "usr/bin/" plus its file name, relative to the stage root.
void TestInstall::installsExactlyTheDeliverables()
{
    const QString libraryDirectory = QStringLiteral(ZENQO_INSTALL_LIBDIR);
    const QString pluginDirectory = QStringLiteral(ZENQO_INSTALL_ENERGYPLUGINDIR);
    const QString binDirectory = QStringLiteral(ZENQO_INSTALL_BINDIR);

    QStringList expected = {
        prefix + '/' + binDirectory + '/' + ZENQOD_FILE_NAME,
        prefix + '/' + binDirectory + '/' + ZENQO_TOOL_FILE_NAME,
        prefix + '/' + pluginDirectory + '/' + ZENQO_PLUGIN_FILE_NAME,
        prefix + '/' + ZENQO_INSTALL_DATADIR + "/dbus-1/system.d/io.zenqo.energy.chargingsessions.conf",
    };
    // The library names arrive joined by colons; each one is expected in the library directory.
    const QStringList libraries = QStringLiteral(ZENQO_LIBRARY_FILE_NAMES).split(':');
    for (const QString &library : libraries)
        expected.append(prefix + '/' + libraryDirectory + '/' + library);
    expected.sort();

    // Everything, symbolic links included, so that a test program, a
    // benchmark, a stand-in or a header that starts being installed shows up.
    QStringList installed;
    const QDir stage(m_stage.path());
    // QDir::System also lists symbolic links whose target is missing, and Hidden adds dot files.
    // Directories are not listed, so only the top-level checks below look at them.
    QDirIterator it(m_stage.path(), QDir::Files | QDir::System | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        installed.append(stage.relativeFilePath(it.next()));
    installed.sort();
    QCOMPARE(installed, expected);

    // The stage may hold only the prefix, and the prefix only the first components of the bin,
    // library and data directories. For example, a library directory "lib/x" contributes only
    // "lib"; removeDuplicates covers two directories that share a first component.
    QStringList topLevel = stage.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    QCOMPARE(topLevel, QStringList { prefix });
    topLevel = QDir(staged(QString())).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
    QStringList expectedTopLevel = { binDirectory.section('/', 0, 0), libraryDirectory.section('/', 0, 0),
                                     QStringLiteral(ZENQO_INSTALL_DATADIR).section('/', 0, 0) };
    expectedTopLevel.removeDuplicates();
    expectedTopLevel.sort();
    QCOMPARE(topLevel, expectedTopLevel);

    for (const QString &program : { QStringLiteral(ZENQOD_FILE_NAME), QStringLiteral(ZENQO_TOOL_FILE_NAME) }) {
        const QFileInfo info(staged(binDirectory + '/' + program));
        QVERIFY2(info.isExecutable(), qPrintable(info.filePath()));
    }

    // The installed D-Bus policy must equal the built file byte for byte, so any change the
    // install step makes to it fails the test.
    QFile built(QStringLiteral(ZENQO_DBUS_POLICY_FILE));
    QFile policy(staged(QStringLiteral(ZENQO_INSTALL_DATADIR) + "/dbus-1/system.d/io.zenqo.energy.chargingsessions.conf"));
    QVERIFY(built.open(QIODevice::ReadOnly));
    QVERIFY(policy.open(QIODevice::ReadOnly));
    QCOMPARE(policy.readAll(), built.readAll());
}

// For each staged ELF file, ldd, run without the build-tree variables, must find every dependency,
// and each of the project's own libraries must resolve to its staged copy, compared by canonical
// path so that symlinked names match. readelf then checks that each RPATH or RUNPATH entry starts
// with $ORIGIN.
void TestInstall::installedBinariesResolveTheirLibrariesInTheStage()
{
    // Maps each library file name to the canonical path of its staged copy. canonicalFilePath is
    // empty for a missing file, so a missing library cannot match a resolved path.
    QMap<QString, QString> ownLibraries;
    for (const QString &library : QStringLiteral(ZENQO_LIBRARY_FILE_NAMES).split(':'))
        ownLibraries.insert(library, QFileInfo(staged(QStringLiteral(ZENQO_INSTALL_LIBDIR) + '/' + library)).canonicalFilePath());

    // Matches ldd lines such as "libfoo.so.1 => /usr/lib/libfoo.so.1 (0x...)", capturing the
    // requested name and the resolved path; lines without "=>" are skipped.
    const QRegularExpression resolved(QStringLiteral("^\\s*(\\S+) => (\\S+) \\("));
    // Matches the RPATH or RUNPATH entry of readelf -d and captures the colon-separated list
    // inside the brackets.
    const QRegularExpression runPath(QStringLiteral("\\((?:RPATH|RUNPATH)\\)\\s+Library r(?:un)?path: \\[(.*)\\]"));
    int checked = 0;
    QDirIterator it(m_stage.path(), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        if (!isElf(file))
            continue;
        ++checked;
        const Run ldd = run(QStringLiteral("ldd"), { file }, installedEnvironment());
        QVERIFY2(ldd.exitCode == 0, qPrintable(file + ": " + ldd.errors));
        QVERIFY2(!ldd.output.contains("not found"), qPrintable(file + ":\n" + ldd.output));
        QStringList found;
        for (const QString &line : QString::fromLocal8Bit(ldd.output).split('\n')) {
            const QRegularExpressionMatch match = resolved.match(line);
            if (!match.hasMatch() || !ownLibraries.contains(match.captured(1)))
                continue;
            found.append(match.captured(1));
            QVERIFY2(QFileInfo(match.captured(2)).canonicalFilePath() == ownLibraries.value(match.captured(1)),
                     qPrintable(file + ": " + line));
        }
        // Only zenqo itself needs none of the project's libraries.
        if (QFileInfo(file).fileName() != QStringLiteral(ZENQO_LIBRARY_FILE_NAMES).section(':', 0, 0))
            QVERIFY2(!found.isEmpty(), qPrintable(file + ":\n" + ldd.output));

        // The search path is relative to the file and never the build tree.
        const Run readelf = run(QStringLiteral("readelf"), { QStringLiteral("-d"), file }, installedEnvironment());
        QVERIFY2(readelf.exitCode == 0, qPrintable(file + ": " + readelf.errors));
        const QRegularExpressionMatch match = runPath.match(QString::fromLocal8Bit(readelf.output));
        // A file without a run path entry relies on the default search, which the ldd checks above
        // have already covered.
        if (!match.hasMatch())
            continue;
        for (const QString &entry : match.captured(1).split(':'))
            QVERIFY2(entry.startsWith(QStringLiteral("$ORIGIN")), qPrintable(file + ": " + match.captured(1)));
    }
    // The libraries, the plugin and the two programs.
    QCOMPARE(checked, int(ownLibraries.size()) + 3);
}

// Runs the staged tool's --help without the build-tree variables, showing that it starts from the
// stage alone and prints its usage line.
void TestInstall::installedToolRuns()
{
    const Run help = run(staged(QStringLiteral(ZENQO_INSTALL_BINDIR) + '/' + ZENQO_TOOL_FILE_NAME),
                         { QStringLiteral("--help") }, installedEnvironment());
    QVERIFY2(help.exitStatus == QProcess::NormalExit && help.exitCode == 0, help.errors.constData());
    QVERIFY2(help.output.startsWith("Usage: chargingsessions"), help.output.constData());
}

// The staged daemon, without any hint at the build tree, loads the staged
// plugin, whose sessions service the staged tool then reads.
void TestInstall::installedDaemonLoadsTheInstalledPlugin()
{
    // The test cannot go on when the bus does not start; the bus's error string becomes the
    // message.
    PrivateSystemBus bus;
    QVERIFY2(bus.start(), qPrintable(bus.errorString()));
    QTemporaryDir dataDirectory;
    QVERIFY(dataDirectory.isValid());

    QProcess daemon;
    daemon.setProcessEnvironment(installedEnvironment());
    // Debug logging is switched off through the Qt logging rules, so the log stays short.
    daemon.start(staged(QStringLiteral(ZENQO_INSTALL_BINDIR) + '/' + ZENQOD_FILE_NAME),
                 { QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--data-dir"), dataDirectory.path(),
                   QStringLiteral("--log-rules"), QStringLiteral("*.debug=false") });
    QVERIFY(daemon.waitForStarted(waitTimeout));
    // Kills the daemon when a failed check returns early, so it does not outlive the test; after
    // the terminate below, its state is NotRunning and the guard does nothing.
    auto stopDaemon = qScopeGuard([&daemon] {
        if (daemon.state() != QProcess::NotRunning) {
            daemon.kill();
            daemon.waitForFinished(waitTimeout);
        }
    });

    // The daemon loads its plugins before it reports that it listens.
    QByteArray output;
    QByteArray log;
    // Polls both streams in 500 ms slices until the listening line appears, the daemon exits, or
    // waitTimeout passes. Standard error is kept as the log for the failure messages and for the
    // plugin check.
    QElapsedTimer timer;
    timer.start();
    while (!output.contains("JSON-RPC listening on") && timer.elapsed() < waitTimeout
           && daemon.state() == QProcess::Running) {
        daemon.waitForReadyRead(500);
        output += daemon.readAllStandardOutput();
        log += daemon.readAllStandardError();
    }
    QVERIFY2(output.contains("JSON-RPC listening on"), log.constData());

    const Run list = run(staged(QStringLiteral(ZENQO_INSTALL_BINDIR) + '/' + ZENQO_TOOL_FILE_NAME),
                         { QStringLiteral("list"), QStringLiteral("--json") }, installedEnvironment());
    QVERIFY2(list.exitStatus == QProcess::NormalExit && list.exitCode == 0, list.errors.constData());
    QVERIFY2(QJsonDocument::fromJson(list.output).isArray(), list.output.constData());

    // terminate sends SIGTERM; the daemon must then end with code 0, and the rest of its standard
    // error is read so that the log is complete.
    daemon.terminate();
    QVERIFY(daemon.waitForFinished(waitTimeout));
    log += daemon.readAllStandardError();
    QVERIFY2(daemon.exitStatus() == QProcess::NormalExit && daemon.exitCode() == 0, log.constData());
    // The log must name the plugin's canonical staged path after "from", so a plugin loaded from
    // the build tree or any other place fails the test.
    const QString pluginFile = QFileInfo(staged(QStringLiteral(ZENQO_INSTALL_ENERGYPLUGINDIR) + '/' + ZENQO_PLUGIN_FILE_NAME)).canonicalFilePath();
    QVERIFY2(log.contains(("from \"" + pluginFile + '"').toUtf8()), log.constData());
}

QTEST_GUILESS_MAIN(TestInstall)
#include "testinstall.moc"
