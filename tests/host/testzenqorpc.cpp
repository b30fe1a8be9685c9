/*
 * Tests the zenqo-rpc command-line client against a running zenqod. Daemon starts one zenqod with
 * the test energy plugin on an OS-chosen port, reads that port from its stdout, and stops the
 * process when destroyed. The test class holds one Daemon, started in initTestCase and shared by
 * all tests, while printsNotificationsUntilTheServerGoes starts its own so it can stop it.
 * runClient runs the client to completion with a controlled ZENQO_RPC_PORT and gathers exit code,
 * stdout and stderr into a Run; readLine and jsonLine read single lines from a client left
 * running. The tests cover printed replies and --get, the port from the environment, exit code 2
 * for usage errors and 1 for server or connection failures, and streaming notifications until the
 * server closes.
 */
#include <childprocess.h>

#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

namespace {

// Milliseconds; bounds each wait on the daemon and on client processes.
const int waitTimeout = 20000;

// When the client had to be killed, exitCode stays -1, out stays empty and err holds a fixed
// message.
struct Run
{
    int exitCode = -1;
    QByteArray out;
    QString err;
};

// One zenqod with the test energy plugin on a free port, stopped by SIGTERM.
class Daemon
{
public:
    // stopChildProcess runs on the daemon before any member is destroyed; dataDirectory is
    // declared before process, so it is destroyed after it and the directory is removed only once
    // the daemon is gone.
    ~Daemon()
    {
        stopChildProcess(process, waitTimeout);
    }

    bool start()
    {
        // Returns false without starting anything if the temporary directory could not be created.
        if (!dataDirectory.isValid())
            return false;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("ZENQO_ENERGY_PLUGINS_EXTRA_PATH", TEST_ENERGY_PLUGIN_DIR);
        process.setProcessEnvironment(environment);
        process.start(ZENQOD_BINARY, { "--port", "0", "--data-dir", dataDirectory.path(),
                                       "--log-rules", "*.debug=false;*.info=false" });
        if (!process.waitForStarted(waitTimeout))
            return false;
        // The port is kept as text because it is only used as a command-line argument and inside
        // expected messages.
        const QRegularExpression listening("listening on 127\\.0\\.0\\.1:(\\d+)");
        QByteArray output;
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < waitTimeout && process.state() == QProcess::Running) {
            process.waitForReadyRead(500);
            output += process.readAllStandardOutput();
            const QRegularExpressionMatch match = listening.match(QString::fromUtf8(output));
            if (match.hasMatch()) {
                port = match.captured(1);
                return true;
            }
        }
        // Reached on timeout or if the daemon exits before printing the line; callers then show
        // its stderr.
        return false;
    }

    QTemporaryDir dataDirectory;
    QProcess process;
    QString port;
};

// A null portVariable leaves ZENQO_RPC_PORT unset, removed even if the surrounding environment has
// it, so the shell running the tests cannot change their result; any non-null value, even an empty
// one, is set.
Run runClient(const QStringList &arguments, const QString &portVariable = QString())
{
    QProcess client;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("ZENQO_RPC_PORT"));
    if (!portVariable.isNull())
        environment.insert(QStringLiteral("ZENQO_RPC_PORT"), portVariable);
    client.setProcessEnvironment(environment);
    client.start(ZENQO_RPC_BINARY, arguments);
    Run run;
    // A hang and a crash both end here: the process is killed and reaped, and the Run keeps
    // exitCode -1.
    if (!client.waitForFinished(waitTimeout) || client.exitStatus() != QProcess::NormalExit) {
        client.kill();
        client.waitForFinished(waitTimeout);
        run.err = QStringLiteral("zenqo-rpc did not exit on its own");
        return run;
    }
    run.exitCode = client.exitCode();
    run.out = client.readAllStandardOutput();
    run.err = QString::fromUtf8(client.readAllStandardError());
    return run;
}

// The next complete line the process writes to the given channel.
QByteArray readLine(QProcess &process, QProcess::ProcessChannel channel)
{
    // The channel chosen here decides what canReadLine and readLine look at. The wait ends on a
    // full line, on timeout or when the process exits; trimmed drops the newline, and an empty
    // result means no line came.
    process.setReadChannel(channel);
    QElapsedTimer timer;
    timer.start();
    while (!process.canReadLine() && timer.elapsed() < waitTimeout && process.state() == QProcess::Running)
        process.waitForReadyRead(500);
    return process.readLine().trimmed();
}

// Text that is not a JSON object gives an empty map.
QVariantMap jsonLine(const QByteArray &line)
{
    return QJsonDocument::fromJson(line).toVariant().toMap();
}

}

class TestZenqoRpc : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();

    void callsAndPrintsReplies();
    void failsClearly_data();
    void failsClearly();
    void unreachableOrSilentServer();
    void printsNotificationsUntilTheServerGoes();

private:
    // Started once in initTestCase and stopped when the test object is destroyed.
    Daemon m_daemon;
};

void TestZenqoRpc::initTestCase()
{
    QVERIFY2(m_daemon.start(), m_daemon.process.readAllStandardError().constData());
}

void TestZenqoRpc::callsAndPrintsReplies()
{
    const QString port = m_daemon.port;

    Run hello = runClient({ "--port", port, "JSONRPC.Hello" });
    QCOMPARE(hello.exitCode, 0);
    // Without --get or --compact, stdout holds the reply's params as a JSON object, here parsed
    // whole.
    const QVariantMap helloParams = QJsonDocument::fromJson(hello.out).toVariant().toMap();
    QCOMPARE(helloParams.value("server").toString(), QStringLiteral("zenqod"));
    QCOMPARE(helloParams.value("experiences").toList(),
             QVariantList({ QVariantMap { { "name", "TestEnergy" }, { "version", "1.2" } } }));

    // --get gives scripts a plain value: a text without quotes, other values as JSON.
    const QString carClassId = "b986fba6-4c6b-478e-89a1-9b3f94491792";
    // The name has escaped quotes and a non-ASCII letter, so the later --get of it shows that text
    // is printed unquoted and its UTF-8 survives intact.
    Run added = runClient({ "--port", port, "Integrations.AddThing",
                            R"({"thingClassId": ")" + carClassId + R"(", "name": "Family \"car\" ü"})",
                            "--get", "thingId" });
    QCOMPARE(added.exitCode, 0);
    const QString thingId = QString::fromUtf8(added.out).trimmed();
    // QUuid built from text that is not a UUID is null, so this checks that --get printed just the
    // id.
    QVERIFY2(!QUuid(thingId).isNull(), added.out.constData());

    // A --get path is split on dots and a number picks a list element, so things.0.name is the
    // first thing's name; --get may also come before the method.
    Run name = runClient({ "--port", port, "--get", "things.0.name", "Integrations.GetThings",
                           R"({"thingId": ")" + thingId + R"("})" });
    QCOMPARE(name.exitCode, 0);
    QCOMPARE(QString::fromUtf8(name.out), QStringLiteral("Family \"car\" ü\n"));

    // The port from the environment, as run.sh prints it; --port still wins.
    QCOMPARE(runClient({ "JSONRPC.Hello", "--get", "server" }, port).out, QByteArray("zenqod\n"));
    // The environment points at port 1, but --port overrides it and the reply still comes from
    // zenqod.
    QCOMPARE(runClient({ "--port", port, "JSONRPC.Hello", "--get", "server" }, "1").out, QByteArray("zenqod\n"));
    // An invalid ZENQO_RPC_PORT is a usage error, exit 2, and the message names the variable.
    const Run badVariable = runClient({ "JSONRPC.Hello" }, "twenty");
    QCOMPARE(badVariable.exitCode, 2);
    QVERIFY2(badVariable.err.contains("invalid port \"twenty\" in ZENQO_RPC_PORT"), qPrintable(badVariable.err));

    // The count of 1 is the car added above; a number is printed as JSON, giving "1" and a
    // newline.
    Run count = runClient({ "--port", port, "TestEnergy.Ping", R"({"text": "x"})", "--get", "thingCount" });
    QCOMPARE(count.exitCode, 0);
    QCOMPARE(count.out, QByteArray("1\n"));

    Run compact = runClient({ "--port", port, "--compact", "TestEnergy.Ping", R"({"text": "one line"})" });
    QCOMPARE(compact.exitCode, 0);
    // Exactly one newline means the whole reply was printed on one line.
    QCOMPARE(compact.out.count('\n'), 1);
    QCOMPARE(jsonLine(compact.out).value("text").toString(), QStringLiteral("one line"));
}

void TestZenqoRpc::failsClearly_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("expectedMessage");

    // Usage errors: found before any connection, exit code 2.
    QTest::newRow("params not JSON") << QStringList { "TestEnergy.Ping", "{text: 1}" } << 2 << "the params are not JSON";
    QTest::newRow("params an array") << QStringList { "TestEnergy.Ping", "[1]" } << 2 << "must be a JSON object";
    QTest::newRow("params cut short") << QStringList { "TestEnergy.Ping", R"({"text": )" } << 2 << "the params are not JSON";
    QTest::newRow("no method") << QStringList {} << 2 << "no method given";
    // A method name must have the Namespace.Method form, so a name without a dot is refused before
    // connecting.
    QTest::newRow("method without namespace") << QStringList { "Hello" } << 2 << "Namespace.Method";
    QTest::newRow("stray argument") << QStringList { "JSONRPC.Hello", "{}", "extra" } << 2 << "unexpected argument \"extra\"";
    QTest::newRow("timeout not a number") << QStringList { "--timeout", "soon", "JSONRPC.Hello" } << 2 << "invalid timeout";
    // The trailing comma leaves an empty second namespace in the list.
    QTest::newRow("empty namespace") << QStringList { "--notifications", "Integrations,", "JSONRPC.Hello" } << 2
                                     << "empty namespace";
    // What only the server can tell: exit code 1 with its message.
    QTest::newRow("params of the wrong type") << QStringList { "TestEnergy.Ping", R"({"text": 5})" } << 1
                                              << "TestEnergy.Ping failed: Invalid params";
    QTest::newRow("unknown method") << QStringList { "TestEnergy.Nope" } << 1 << "Unknown method \"TestEnergy.Nope\"";
    // experiences has a single entry, so index 5 is missing; this takes exit code 1 because it is
    // known only once the reply arrives.
    QTest::newRow("missing value") << QStringList { "JSONRPC.Hello", "--get", "experiences.5.name" } << 1
                                   << "has no \"experiences.5.name\"";
    QTest::newRow("unknown notification namespace") << QStringList { "--notifications", "Nope" } << 1
                                                    << "cannot receive notifications of Nope";
    // The 1000 ms from --timeout appears verbatim in the expected message.
    QTest::newRow("reply never comes") << QStringList { "--timeout", "1000", "TestEnergy.NeverFinish" } << 1
                                       << "no reply to TestEnergy.NeverFinish within 1000 ms";
}

void TestZenqoRpc::failsClearly()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, expectedMessage);

    // --port comes first and no row gives its own, so every row talks to the shared daemon.
    const Run run = runClient(QStringList { "--port", m_daemon.port } + arguments);
    QVERIFY2(run.exitCode == exitCode, qPrintable(QString("exit code %1: %2").arg(run.exitCode).arg(run.err)));
    QVERIFY2(run.err.contains(expectedMessage), qPrintable(run.err));
    // A failing run must print nothing on stdout, so a script reading it never gets a partial
    // value.
    QVERIFY(run.out.isEmpty());
}

void TestZenqoRpc::unreachableOrSilentServer()
{
    QString closedPort;
    {
        // The server takes a free port and is destroyed at the end of the block, leaving a port
        // with no listener, so connecting is refused.
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        closedPort = QString::number(server.serverPort());
    }
    const Run refused = runClient({ "--port", closedPort, "JSONRPC.Hello" });
    QCOMPARE(refused.exitCode, 1);
    QVERIFY2(refused.err.contains("cannot connect to zenqod at 127.0.0.1:" + closedPort), qPrintable(refused.err));
    QVERIFY2(refused.err.contains("Give its port with --port N or the environment variable ZENQO_RPC_PORT=N"),
             qPrintable(refused.err));

    // The kernel accepts the connection into the backlog; nobody ever answers.
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
    // --timeout 1000 keeps the wait short where no reply will ever come.
    const Run unanswered = runClient({ "--port", QString::number(silent.serverPort()), "--timeout", "1000", "JSONRPC.Hello" });
    QCOMPARE(unanswered.exitCode, 1);
    QVERIFY2(unanswered.err.contains("no reply to JSONRPC.Hello within 1000 ms"), qPrintable(unanswered.err));
}

void TestZenqoRpc::printsNotificationsUntilTheServerGoes()
{
    // A separate daemon, so terminating it later leaves m_daemon running for the other tests.
    Daemon daemon;
    QVERIFY2(daemon.start(), daemon.process.readAllStandardError().constData());

    // The call's own notification comes too: the client subscribes before it calls.
    QProcess listener;
    // Each -n adds a namespace. --compact puts every message on one line, so readLine returns
    // whole messages: first the Pinged notification, then the Ping reply, while stderr names the
    // namespaces in the order given.
    listener.start(ZENQO_RPC_BINARY, { "--port", daemon.port, "--compact", "-n", "TestEnergy", "-n", "Integrations",
                                       "TestEnergy.Ping", R"({"text": "first"})" });
    QVERIFY(listener.waitForStarted(waitTimeout));
    const QVariantMap first = jsonLine(readLine(listener, QProcess::StandardOutput));
    QCOMPARE(first.value("notification").toString(), QStringLiteral("TestEnergy.Pinged"));
    QCOMPARE(first.value("params").toMap().value("text").toString(), QStringLiteral("first"));
    QCOMPARE(jsonLine(readLine(listener, QProcess::StandardOutput)).value("text").toString(), QStringLiteral("first"));
    QVERIFY(readLine(listener, QProcess::StandardError).contains("printing the notifications of TestEnergy, Integrations"));

    // Another client's calls reach the listener, one line each.
    QCOMPARE(runClient({ "--port", daemon.port, "TestEnergy.Ping", R"({"text": "second"})" }).exitCode, 0);
    const QVariantMap second = jsonLine(readLine(listener, QProcess::StandardOutput));
    QCOMPARE(second.value("params").toMap().value("text").toString(), QStringLiteral("second"));
    // --get given between the method and its params is still read as an option.
    const Run added = runClient({ "--port", daemon.port, "Integrations.AddThing", "--get", "thingId",
                                  R"({"thingClassId": "b986fba6-4c6b-478e-89a1-9b3f94491792", "name": "Car"})" });
    QCOMPARE(added.exitCode, 0);
    const QVariantMap thingAdded = jsonLine(readLine(listener, QProcess::StandardOutput));
    QCOMPARE(thingAdded.value("notification").toString(), QStringLiteral("Integrations.ThingAdded"));
    // The thing id in the notification must match the id that the adding client printed through
    // --get.
    QCOMPARE(thingAdded.value("params").toMap().value("thing").toMap().value("id").toString(),
             QString::fromUtf8(added.out).trimmed());

    // A listener whose server stops ends with an error instead of waiting forever.
    daemon.process.terminate();
    QVERIFY(daemon.process.waitForFinished(waitTimeout));
    QVERIFY(listener.waitForFinished(waitTimeout));
    QCOMPARE(listener.exitStatus(), QProcess::NormalExit);
    QCOMPARE(listener.exitCode(), 1);
    const QString errors = QString::fromUtf8(listener.readAllStandardError());
    QVERIFY2(errors.contains("zenqod at 127.0.0.1:" + daemon.port + " closed the connection"), qPrintable(errors));
}

QTEST_GUILESS_MAIN(TestZenqoRpc)
#include "testzenqorpc.moc"
