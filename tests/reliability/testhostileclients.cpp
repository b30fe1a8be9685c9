// zenqod with the ChargingSessions plugin, over TCP, while clients misbehave:
// one never reads while notifications and large answers pile up for it, one
// trickles a 1 MiB request in small pieces, one opens connections until the
// server refuses one. Well-behaved clients keep calling all the while, and
// every one of their calls must be answered.

#include "jsonrpctcpclient.h"

#include <simulatedintegrations.h>
#include <stackprocesses.h>
#include <tcpserver.h>

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

const int waitTimeout = 60000;
const int goodClientCount = 4;
const qsizetype trickledSize = 1024 * 1024;
const int trickleChunkSize = 16;

// Calls one method after another, each as soon as the last is answered.
class GoodClient
{
public:
    explicit GoodClient(const QString &method)
        : m_method(method)
    {
        QObject::connect(&client, &JsonRpcTcpClient::replyReceived, &client, [this](int, const QVariantMap &reply) {
            // Replies before run() belong to the set-up calls, which wait for them.
            if (!m_started)
                return;
            if (reply.value("status") == QLatin1String("success"))
                ++answered;
            else
                failures.append(QString::fromUtf8(QJsonDocument::fromVariant(reply).toJson(QJsonDocument::Compact)));
            client.takeReply(reply.value("id").toInt());
            if (m_running)
                client.sendRequest(m_method, params);
        });
    }

    void run()
    {
        m_started = true;
        m_running = true;
        client.sendRequest(m_method, params);
    }

    void stop()
    {
        m_running = false;
    }

    JsonRpcTcpClient client;
    QVariantMap params;
    int answered = 0;
    QStringList failures;

private:
    QString m_method;
    bool m_started = false;
    bool m_running = false;
};

// Never reads: it takes in a few KiB at first and then leaves everything the
// server sends waiting, while it keeps asking for the large introspection.
class SlowReader
{
public:
    void start(quint16 port)
    {
        socket.connectToHost(QHostAddress::LocalHost, port);
        QObject::connect(&socket, &QTcpSocket::connected, [this] {
            socket.setReadBufferSize(4096);
            socket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
            socket.write(R"({"id": 1, "method": "JSONRPC.SetNotificationStatus", "params": {"namespaces": ["Integrations", "ChargingSessions"]}})" "\n");
            timer.start(20);
        });
        // Once dropped, the client may notice the closed socket, if at all,
        // only late; it stops there.
        QObject::connect(&socket, &QTcpSocket::stateChanged, &timer, [this](QAbstractSocket::SocketState state) {
            if (state != QAbstractSocket::ConnectedState)
                timer.stop();
        });
        QObject::connect(&timer, &QTimer::timeout, [this] {
            for (int i = 0; i < 8; ++i)
                socket.write(R"({"id": 2, "method": "JSONRPC.Introspect"})" "\n");
            requests += 8;
        });
    }

    QTimer timer;
    QTcpSocket socket;
    int requests = 0;
};

// Sends one request of 1 MiB in small pieces, each flushed on its own, so
// the server sees it arrive in many reads.
class Trickler
{
public:
    void start(quint16 port)
    {
        const QByteArray head = R"({"id": 1, "method": "JSONRPC.Hello", "token": ")";
        const QByteArray tail = "\"}\n";
        m_request = head + QByteArray(trickledSize - head.size() - tail.size(), 't') + tail;
        socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
        socket.connectToHost(QHostAddress::LocalHost, port);
        QObject::connect(&socket, &QTcpSocket::connected, [this] {
            elapsed.start();
            timer.start(0);
        });
        QObject::connect(&timer, &QTimer::timeout, [this] { sendChunks(); });
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] {
            if (socket.canReadLine()) {
                reply = QJsonDocument::fromJson(socket.readLine()).toVariant().toMap();
                answeredAfter = elapsed.elapsed();
            }
        });
    }

    QTimer timer;
    QTcpSocket socket;
    QElapsedTimer elapsed;
    QVariantMap reply;
    qint64 answeredAfter = -1;

private:
    void sendChunks()
    {
        // A few pieces per turn of the event loop keep the other clients going.
        for (int i = 0; i < 8 && m_sent < m_request.size(); ++i) {
            socket.write(m_request.mid(m_sent, trickleChunkSize));
            socket.flush();
            m_sent += trickleChunkSize;
        }
        if (m_sent >= m_request.size())
            timer.stop();
    }

    QByteArray m_request;
    qsizetype m_sent = 0;
};

// Opens connections one at a time, each proven served by a Hello, until the
// server closes one instead of answering.
class ConnectionOpener
{
public:
    void start(quint16 port)
    {
        m_port = port;
        openNext();
    }

    ~ConnectionOpener()
    {
        closeAll();
    }

    void closeAll()
    {
        // Closing must not count as a refusal.
        for (const auto &socket : sockets)
            socket->disconnect();
        sockets.clear();
    }

    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    int served = 0;
    bool refused = false;

private:
    void openNext()
    {
        sockets.push_back(std::make_unique<QTcpSocket>());
        QTcpSocket *socket = sockets.back().get();
        QObject::connect(socket, &QTcpSocket::connected, [socket] {
            socket->write(R"({"id": 1, "method": "JSONRPC.Hello"})" "\n");
        });
        QObject::connect(socket, &QTcpSocket::readyRead, [this, socket] {
            if (refused || !socket->canReadLine())
                return;
            socket->readAll();
            ++served;
            openNext();
        });
        QObject::connect(socket, &QTcpSocket::disconnected, [this] { refused = true; });
        QObject::connect(socket, &QTcpSocket::errorOccurred, [this] { refused = true; });
        socket->connectToHost(QHostAddress::LocalHost, m_port);
    }

    quint16 m_port = 0;
};

}

class TestHostileClients : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    void wellBehavedClientsAreServedBesideHostileOnes();

private:
    QString addCharger();
    void startGoodClients(const QString &chargerId);
    int answeredByGoodClients() const;

    StackProcesses m_stack;
    std::vector<std::unique_ptr<GoodClient>> m_goodClients;
};

void TestHostileClients::initTestCase()
{
    QVERIFY2(m_stack.start(), qPrintable(m_stack.errorString()));
}

void TestHostileClients::cleanupTestCase()
{
    m_goodClients.clear();
    // zenqod must still exit cleanly after all of it.
    QVERIFY2(m_stack.stop(), qPrintable(m_stack.errorString()));
}

QString TestHostileClients::addCharger()
{
    JsonRpcTcpClient client;
    if (!client.connectToServer(QHostAddress::LocalHost, m_stack.port()))
        return QString();
    const QVariantList experiences = client.call("JSONRPC.Hello").value("params").toMap().value("experiences").toList();
    const bool pluginLoaded = std::any_of(experiences.cbegin(), experiences.cend(), [](const QVariant &experience) {
        return experience.toMap().value("name") == QLatin1String("ChargingSessions");
    });
    if (!pluginLoaded)
        return QString();
    const QVariantMap added = client.call("Integrations.AddThing", {
        { "thingClassId", SimulatedIntegrations::evChargerThingClassId.toString() },
        { "name", "Garage wallbox" },
        { "thingParams", QVariantList { QVariantMap { { "paramTypeId", SimulatedIntegrations::evChargerSerialNumberParamTypeId.toString() },
                                                      { "value", "HOSTILE-1" } } } } });
    return added.value("params").toMap().value("thingId").toString();
}

// Half of the clients read the plugin's configuration; the others plug a car
// in and out of the charger, which makes state notifications flow.
void TestHostileClients::startGoodClients(const QString &chargerId)
{
    for (int i = 0; i < goodClientCount; ++i) {
        const bool plugger = i % 2 == 1;
        auto good = std::make_unique<GoodClient>(plugger ? QStringLiteral("Integrations.ExecuteAction")
                                                         : QStringLiteral("ChargingSessions.GetConfiguration"));
        if (plugger) {
            good->params = { { "thingId", chargerId },
                             { "actionTypeId", SimulatedIntegrations::evChargerPluggedInStateTypeId.toString() },
                             { "params", QVariantList { QVariantMap {
                                   { "paramTypeId", SimulatedIntegrations::evChargerPluggedInStateTypeId.toString() },
                                   { "value", i % 4 == 1 } } } } };
        }
        QVERIFY2(good->client.connectToServer(QHostAddress::LocalHost, m_stack.port()), qPrintable(good->client.errorString()));
        QVERIFY2(good->client.enableNotifications({ "Integrations", "ChargingSessions" }), qPrintable(good->client.errorString()));
        good->run();
        m_goodClients.push_back(std::move(good));
    }
}

int TestHostileClients::answeredByGoodClients() const
{
    int answered = 0;
    for (const auto &good : m_goodClients)
        answered += good->answered;
    return answered;
}

void TestHostileClients::wellBehavedClientsAreServedBesideHostileOnes()
{
    const QString chargerId = addCharger();
    QVERIFY2(!chargerId.isEmpty(), "zenqod did not add a charger, or has not loaded ChargingSessions");
    startGoodClients(chargerId);
    if (QTest::currentTestFailed())
        return;
    QTRY_VERIFY_WITH_TIMEOUT(answeredByGoodClients() > 100, waitTimeout);
    QElapsedTimer quiet;
    quiet.start();
    const int answeredAlone = answeredByGoodClients();
    QTRY_VERIFY_WITH_TIMEOUT(answeredByGoodClients() > answeredAlone + 200, waitTimeout);
    const double aloneRate = (answeredByGoodClients() - answeredAlone) * 1000.0 / qMax<qint64>(1, quiet.elapsed());

    QElapsedTimer hostile;
    hostile.start();
    const int answeredBefore = answeredByGoodClients();
    SlowReader slowReader;
    slowReader.start(m_stack.port());
    Trickler trickler;
    trickler.start(m_stack.port());
    ConnectionOpener opener;
    opener.start(m_stack.port());

    qint64 slowReaderDroppedAfter = -1;
    qint64 refusedAfter = -1;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            if (slowReaderDroppedAfter < 0 && m_stack.zenqodMessages().contains("because it does not read"))
                slowReaderDroppedAfter = hostile.elapsed();
            if (refusedAfter < 0 && opener.refused)
                refusedAfter = hostile.elapsed();
            return slowReaderDroppedAfter >= 0 && refusedAfter >= 0 && trickler.answeredAfter >= 0;
        }(), 5 * waitTimeout);
    const qint64 hostileTime = hostile.elapsed();
    const int answeredDuring = answeredByGoodClients() - answeredBefore;
    slowReader.timer.stop();

    QCOMPARE(trickler.reply.value("status").toString(), QStringLiteral("success"));
    QVERIFY(m_stack.zenqodMessages().contains("Refusing TCP connection"));
    // The cap counts every connection: the stack's own client, the good
    // clients', the trickler's and the slow reader's unless it was dropped before.
    const int others = 1 + goodClientCount;
    QVERIFY2(opener.served >= TcpServer::defaultMaxConnections - others - 2
             && opener.served <= TcpServer::defaultMaxConnections - others - 1, qPrintable(QString::number(opener.served)));

    // Room again once the opener lets go; everybody is still served.
    opener.closeAll();
    const auto lateClientServed = [this] {
        JsonRpcTcpClient late;
        return late.connectToServer(QHostAddress::LocalHost, m_stack.port())
                && late.call("JSONRPC.Hello").value("status") == QLatin1String("success");
    };
    QTRY_VERIFY_WITH_TIMEOUT(lateClientServed(), waitTimeout);
    for (const auto &good : m_goodClients)
        good->stop();
    int notifications = 0;
    for (const auto &good : m_goodClients) {
        QVERIFY2(good->client.waitForNotification("Integrations.StateChanged"), qPrintable(good->client.errorString()));
        notifications += good->client.notifications().count();
        QTRY_COMPARE_WITH_TIMEOUT(good->client.pendingRequestCount(), 0, waitTimeout);
        QVERIFY2(good->failures.isEmpty(), qPrintable(good->failures.join('\n')));
        QVERIFY(good->client.isConnected());
        QVERIFY(good->answered > 0);
    }

    qInfo("good clients: %d answers in %.1f s beside the hostile ones (%.0f per second; %.0f per second before "
          "they came), every call answered; %d notifications received in all", answeredDuring, hostileTime / 1000.0,
          answeredDuring * 1000.0 / qMax<qint64>(1, hostileTime), aloneRate, notifications);
    qInfo("slow reader: dropped %.1f s after it began, having sent %d introspection requests",
          slowReaderDroppedAfter / 1000.0, slowReader.requests);
    qInfo("trickler: %lld bytes in %d-byte pieces answered after %.1f s",
          qlonglong(trickledSize), trickleChunkSize, trickler.answeredAfter / 1000.0);
    qInfo("connection opener: %d connections served before one was refused (after %.1f s), "
          "besides the stack's own client, the %d good clients, the slow reader and the trickler",
          opener.served, refusedAfter / 1000.0, goodClientCount);
}

QTEST_GUILESS_MAIN(TestHostileClients)
#include "testhostileclients.moc"
