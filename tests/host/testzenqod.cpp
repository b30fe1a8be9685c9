/*
 * Starts the zenqod daemon as a child process with a fresh temporary data directory and the test
 * energy plugin path, then talks to it over TCP as a client would. init creates the directory and
 * process before each test function and cleanup stops and deletes them, so every test gets its own
 * daemon. startDaemon launches it with the given options, and waitForPort reads its stdout to
 * learn the port chosen for "--port 0". send and readMessage frame JSON messages by newline. The
 * tests check the JSON-RPC exchange, line framing, the line size limit, shutdown on SIGTERM, and
 * that bad options or an occupied port make the daemon exit with an error on stderr.
 */
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Milliseconds; the one bound used for every wait on the daemon and on sockets in this file.
const int waitTimeout = 10000;

// Reads one newline-terminated JSON message, waiting at most waitTimeout.
QVariantMap readMessage(QTcpSocket &socket)
{
    // waitForReadyRead can return after only part of a line, so it loops, each time waiting only
    // for what remains of waitTimeout. On timeout readLine returns whatever is buffered, possibly
    // nothing, and fromJson of that gives an empty map, so the caller's QCOMPARE fails instead of
    // hanging.
    QElapsedTimer timer;
    timer.start();
    while (!socket.canReadLine() && timer.elapsed() < waitTimeout) {
        if (!socket.waitForReadyRead(int(waitTimeout - timer.elapsed())))
            break;
    }
    return QJsonDocument::fromJson(socket.readLine()).toVariant().toMap();
}

void send(QTcpSocket &socket, const QByteArray &line)
{
    // The newline is what the server splits requests on; flush pushes the bytes out at once
    // because the test uses blocking calls, not an event loop.
    socket.write(line + '\n');
    socket.flush();
}

}

class TestZenqod : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void servesJsonRpcOverTcp();
    void refusesBadOptions_data();
    void refusesBadOptions();
    void refusesPortInUse();

private:
    void startDaemon(const QStringList &arguments);
    quint16 waitForPort();

    // Both are owned here, created in init and deleted in cleanup for each test function.
    QTemporaryDir *m_dataDirectory = nullptr;
    QProcess *m_daemon = nullptr;
};

void TestZenqod::init()
{
    m_dataDirectory = new QTemporaryDir;
    QVERIFY(m_dataDirectory->isValid());
    m_daemon = new QProcess;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The Hello reply later lists exactly the TestEnergy experience from this plugin directory.
    environment.insert("ZENQO_ENERGY_PLUGINS_EXTRA_PATH", TEST_ENERGY_PLUGIN_DIR);
    m_daemon->setProcessEnvironment(environment);
}

void TestZenqod::cleanup()
{
    // terminate asks politely first; if the daemon is still running after waitTimeout, kill forces
    // it, and the second wait reaps the process before the QProcess is deleted.
    if (m_daemon->state() != QProcess::NotRunning) {
        m_daemon->terminate();
        if (!m_daemon->waitForFinished(waitTimeout))
            m_daemon->kill();
        m_daemon->waitForFinished(waitTimeout);
    }
    delete m_daemon;
    delete m_dataDirectory;
}

void TestZenqod::startDaemon(const QStringList &arguments)
{
    m_daemon->start(ZENQOD_BINARY, arguments);
    QVERIFY(m_daemon->waitForStarted(waitTimeout));
}

quint16 TestZenqod::waitForPort()
{
    // With port 0 the OS picks the port, so this stdout line is the only way to learn it. Output
    // is accumulated because the line can arrive in pieces. The loop gives up when the daemon
    // exits, and 0 tells the caller that no port was found.
    const QRegularExpression listening("listening on 127\\.0\\.0\\.1:(\\d+)");
    QByteArray output;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < waitTimeout && m_daemon->state() == QProcess::Running) {
        m_daemon->waitForReadyRead(500);
        output += m_daemon->readAllStandardOutput();
        const QRegularExpressionMatch match = listening.match(QString::fromUtf8(output));
        if (match.hasMatch())
            return quint16(match.captured(1).toUInt());
    }
    return 0;
}

void TestZenqod::servesJsonRpcOverTcp()
{
    startDaemon({ "--port", "0", "--data-dir", m_dataDirectory->path(), "--log-rules", "*.debug=false;*.info=false" });
    const quint16 port = waitForPort();
    // On failure the daemon's stderr becomes the test message.
    QVERIFY2(port != 0, m_daemon->readAllStandardError().constData());

    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(socket.waitForConnected(waitTimeout));

    send(socket, R"({"id": 1, "method": "JSONRPC.Hello"})");
    const QVariantMap hello = readMessage(socket);
    QCOMPARE(hello.value("id").toInt(), 1);
    QCOMPARE(hello.value("status").toString(), QStringLiteral("success"));
    // The list must hold exactly one entry, so any other loaded experience would fail this.
    QCOMPARE(hello.value("params").toMap().value("experiences").toList(),
             QVariantList({ QVariantMap { { "name", "TestEnergy" }, { "version", "1.2" } } }));

    // A bad line is answered and the connection keeps serving.
    send(socket, "this is not json");
    QCOMPARE(readMessage(socket).value("status").toString(), QStringLiteral("error"));

    // Two requests in one write: framing is by line, not by packet.
    socket.write(R"({"id": 2, "method": "JSONRPC.SetNotificationStatus", "params": {"namespaces": ["TestEnergy"]}})" "\n"
                 R"({"id": 3, "method": "TestEnergy.Ping", "params": {"text": "over tcp"}})" "\n");
    socket.flush();
    // Expected order: the reply to id 2, then the notification raised by the Ping, then the Ping's
    // own reply with id 3.
    QCOMPARE(readMessage(socket).value("id").toInt(), 2);
    const QVariantMap notification = readMessage(socket);
    QCOMPARE(notification.value("notification").toString(), QStringLiteral("TestEnergy.Pinged"));
    const QVariantMap ping = readMessage(socket);
    QCOMPARE(ping.value("id").toInt(), 3);
    QCOMPARE(ping.value("params").toMap().value("text").toString(), QStringLiteral("over tcp"));

    // A line that grows past 1 MiB is refused and the connection closed.
    socket.write(QByteArray(1024 * 1024 + 64 * 1024, 'x'));
    const QVariantMap refused = readMessage(socket);
    QCOMPARE(refused.value("status").toString(), QStringLiteral("error"));
    QVERIFY(refused.value("error").toString().contains("limit"));
    // The server may already have closed the socket by the time the error is read, and then
    // waiting for a disconnect would fail.
    if (socket.state() != QAbstractSocket::UnconnectedState)
        QVERIFY(socket.waitForDisconnected(waitTimeout));

    // The daemon goes on serving new connections and stops cleanly on SIGTERM.
    QTcpSocket second;
    second.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(second.waitForConnected(waitTimeout));
    send(second, R"({"id": 4, "method": "TestEnergy.Ping", "params": {"text": "again"}})");
    QCOMPARE(readMessage(second).value("status").toString(), QStringLiteral("success"));

    m_daemon->terminate();
    QVERIFY(m_daemon->waitForFinished(waitTimeout));
    // NormalExit with code 0 shows the daemon handled SIGTERM and exited by itself rather than
    // being killed by the signal.
    QCOMPARE(m_daemon->exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_daemon->exitCode(), 0);
}

void TestZenqod::refusesBadOptions_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("expectedMessage");

    // Each row gives the options and a piece of text that stderr must contain; 70000 is above
    // 65535, the largest port.
    QTest::newRow("port not a number") << QStringList { "--port", "abc" } << "invalid port \"abc\"";
    QTest::newRow("port out of range") << QStringList { "--port", "70000" } << "invalid port \"70000\"";
    QTest::newRow("unknown option") << QStringList { "--frobnicate" } << "frobnicate";
    QTest::newRow("missing value") << QStringList { "--data-dir" } << "data-dir";
    QTest::newRow("stray argument") << QStringList { "--port", "0", "extra" } << "unexpected argument \"extra\"";
    QTest::newRow("bad address") << QStringList { "--address", "not-an-address" } << "invalid address";
}

void TestZenqod::refusesBadOptions()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, expectedMessage);

    // The data directory comes first and is valid, so only the option under test is wrong.
    startDaemon(QStringList { "--data-dir", m_dataDirectory->path() } + arguments);
    QVERIFY(m_daemon->waitForFinished(waitTimeout));
    // Any nonzero code passes here, unlike refusesPortInUse, which requires exactly 1.
    QVERIFY(m_daemon->exitCode() != 0);
    const QString errors = QString::fromUtf8(m_daemon->readAllStandardError());
    QVERIFY2(errors.contains(expectedMessage), qPrintable(errors));
}

void TestZenqod::refusesPortInUse()
{
    QTcpServer occupier;
    QVERIFY(occupier.listen(QHostAddress::LocalHost, 0));
    const QString port = QString::number(occupier.serverPort());

    startDaemon({ "--port", port, "--data-dir", m_dataDirectory->path(), "--log-rules", "*.warning=false" });
    QVERIFY(m_daemon->waitForFinished(waitTimeout));
    QCOMPARE(m_daemon->exitCode(), 1);
    const QString errors = QString::fromUtf8(m_daemon->readAllStandardError());
    QVERIFY2(errors.contains("cannot listen on 127.0.0.1:" + port), qPrintable(errors));
}

QTEST_GUILESS_MAIN(TestZenqod)
#include "testzenqod.moc"
