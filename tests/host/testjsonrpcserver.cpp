/*
 * Integration tests for the JSON-RPC server inside the core that the shared test base starts, with
 * the test energy plugin loaded from an extra search path. Most tests inject messages through the
 * mock TCP server and wait for the reply. They check that bad input is refused before the plugin
 * handler counts a call, that notifications follow each client's enabled namespaces, and that
 * async replies finish or time out. The tcp tests start a real TcpServer on the same JSON-RPC
 * server and check line framing, idle and close deadlines, slow readers and the connection cap.
 * Tests share one core, so things they add are removed and a lowered reply timeout is reset.
 */
#include "jsonrpcserver.h"
#include "jsonvalidator.h"
#include "mocktcpserver.h"
#include "simulatedintegrations.h"
#include "tcpserver.h"
#include "thingmanager.h"
#include "zenqocore.h"
#include "zenqosettings.h"
#include "zenqotestbase.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using zenqoserver::MockTcpServer;

namespace {

// A fixed, well-formed UUID for list params; Check ignores its params, so it need not name a real
// thing.
const QString thingId = QStringLiteral("0b0a6d6e-6f1c-4f0e-9b39-6f1bd6a8c5a1");

QByteArray json(const QVariantMap &map)
{
    return QJsonDocument::fromVariant(map).toJson(QJsonDocument::Compact);
}

QVariantMap checkParams()
{
    return { { "text", "a" }, { "count", 3 }, { "mode", "TestModeOn" }, { "ids", QVariantList { thingId } },
             { "day", "2026-01-01" }, { "at", "08:30" }, { "factor", 1.5 }, { "enabled", true },
             { "tags", QStringList { "x" } } };
}

// Builds a Check request from the valid checkParams with one member replaced, or removed when
// value is an invalid QVariant. For example, checkRequest("mode", QVariant()) drops mode to get
// the missing-required error.
QByteArray checkRequest(const QString &member, const QVariant &value)
{
    QVariantMap params = checkParams();
    if (value.isValid())
        params.insert(member, value);
    else
        params.remove(member);
    return json({ { "id", 1 }, { "method", "TestEnergy.Check" }, { "params", params } });
}

// The messages the spy caught for one client, parsed.
QVariantList messagesTo(const QSignalSpy &spy, const QUuid &clientId)
{
    QVariantList messages;
    // Each outgoingData emission holds the client id first and the raw JSON bytes second;
    // emissions for other clients are skipped.
    for (const QList<QVariant> &emission : spy) {
        if (emission.at(0).toUuid() == clientId)
            messages.append(QJsonDocument::fromJson(emission.at(1).toByteArray()).toVariant());
    }
    return messages;
}

QByteArray pingRequest(int id, const QByteArray &text)
{
    // The trailing newline ends the message for the line-framed TCP transport. text is inserted
    // raw, so it must not contain quotes or backslashes.
    return "{\"id\":" + QByteArray::number(id) + ",\"method\":\"TestEnergy.Ping\",\"params\":{\"text\":\"" + text + "\"}}\n";
}

bool connectSocket(QTcpSocket *socket, quint16 port)
{
    socket->connectToHost(QHostAddress::LocalHost, port);
    // Returns false if the connection is not made within 30 s.
    return socket->waitForConnected(30000);
}

// The next line the server sent, parsed; an empty map when none came.
QVariantMap readMessage(QTcpSocket *socket)
{
    // qWaitFor keeps the event loop running while it polls, so the socket can receive data; only a
    // complete line is parsed.
    if (!QTest::qWaitFor([socket] { return socket->canReadLine(); }, 30000))
        return QVariantMap();
    return QJsonDocument::fromJson(socket->readLine()).toVariant().toMap();
}

// A client that never reads: it takes in at most a few KiB and then leaves
// the server's output waiting, once what the kernel buffers is full.
void stopReading(QTcpSocket *socket)
{
    // Caps both Qt's read buffer and the kernel receive buffer. With no reads, the window fills
    // and the server's writes back up.
    socket->setReadBufferSize(4096);
    socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
}

// Sends pings with large texts, whose answers pile up at a client that does
// not read, until count were sent or the server dropped the client.
void floodWithPings(QTcpSocket *socket, int count, const QSignalSpy &dropped)
{
    // Each request carries 256 KiB of text, and each echoed answer is at least that large. For
    // example, 400 pings could queue about 100 MiB.
    const QByteArray text(256 * 1024, 'p');
    for (int i = 0; i < count && dropped.isEmpty(); ++i) {
        socket->write(pingRequest(100 + i, text));
        // Waits until the request has left the client or the server has dropped it; a 30 s stall
        // ends the flood early.
        if (!QTest::qWaitFor([&] { return socket->bytesToWrite() == 0 || !dropped.isEmpty(); }, 30000))
            return;
    }
}

QStringList notificationNames(const QVariantList &messages)
{
    QStringList names;
    for (const QVariant &message : messages)
        names.append(message.toMap().value("notification").toString());
    // Replies have no notification member and yield empty strings, which are removed so only
    // notification names remain.
    names.removeAll(QString());
    return names;
}

}

class TestJsonRpcServer : public zenqoserver::ZenqoTestBase
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    void pluginIsLoadedAsExperience();
    void validParamsReachTheHandler();
    void badInputIsRefused_data();
    void badInputIsRefused();
    void integersMustFitTheirType_data();
    void integersMustFitTheirType();
    void oversizedMessageClosesConnection();
    void notificationsOnlyForEnabledNamespaces();
    void asyncReplyFinishes();
    void asyncReplyThatNeverFinishesTimesOut();
    void integrationsManageThings();
    void introspectDescribesTheApi();

    void tcpFramesMessagesByLine();
    void tcpIdleDeadlineOnlyForPartialMessages();
    void tcpClientThatDoesNotReadIsDropped();
    void tcpClosingIsBounded();
    void tcpConnectionsBeyondTheCapAreRefused();
    void tcpLineWithoutEndIsBounded();

private:
    std::unique_ptr<TcpServer> startTcpServer();
    int pluginCallCount() const;
    QVariantMap ping(const QUuid &clientId = QUuid());

    // Holds a fake libnotaplugin.so for the plugin search path, for as long as the test object
    // lives.
    QTemporaryDir m_junkDirectory;
};

void TestJsonRpcServer::initTestCase()
{
    QVERIFY(m_junkDirectory.isValid());
    // A file that is not a shared library; the loader must only warn about it, as the
    // ignoreMessage below expects.
    QFile junk(m_junkDirectory.filePath("libnotaplugin.so"));
    QVERIFY(junk.open(QIODevice::WriteOnly));
    junk.write("this is not a shared library\n");
    junk.close();

    // The test plugin's directory is listed twice: it must still load once.
    const QStringList searchPath = { m_junkDirectory.path(), OTHER_INTERFACE_PLUGIN_DIR, TEST_ENERGY_PLUGIN_DIR,
                                     TEST_ENERGY_PLUGIN_DIR };
    // Set before the base's initTestCase starts the core and loads plugins; the two expected
    // warnings below come from that load.
    qputenv("ZENQO_ENERGY_PLUGINS_EXTRA_PATH", searchPath.join(':').toUtf8());
    // Removing the stored things file starts the run with no configured things, so the first Ping
    // reports a thingCount of 0.
    QFile::remove(ZenqoSettings::settingsPath() + "/things.json");

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("libnotaplugin.so.*it is not a plugin"));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("otherinterfaceplugin.*its interface is.*io.zenqo.SomethingElse/1.0"));
    // Logging filter rules: debug and info output off for all categories, and warnings of the
    // Thing category off.
    ZenqoTestBase::initTestCase("*.debug=false\n*.info=false\nThing.warning=false");
}

void TestJsonRpcServer::cleanupTestCase()
{
    ZenqoTestBase::cleanupTestCase();
}

int TestJsonRpcServer::pluginCallCount() const
{
    // Reads the handler's call counter by property name through the meta-object.
    return m_core->jsonRpcServer()->handler("TestEnergy")->property("callCount").toInt();
}

QVariantMap TestJsonRpcServer::ping(const QUuid &clientId)
{
    // Pings with "hello"; tests use it to show that a connection still serves after an error.
    return injectAndWait("TestEnergy.Ping", { { "text", "hello" } }, clientId).toMap();
}

void TestJsonRpcServer::pluginIsLoadedAsExperience()
{
    // One plugin loads, although its directory is listed twice and two other candidates are on the
    // path.
    QCOMPARE(m_core->energyPlugins().count(), 1);

    const QVariantMap hello = injectAndWait("JSONRPC.Hello").toMap();
    QCOMPARE(hello.value("status").toString(), QStringLiteral("success"));
    const QVariantList experiences = hello.value("params").toMap().value("experiences").toList();
    QCOMPARE(experiences, QVariantList({ QVariantMap { { "name", "TestEnergy" }, { "version", "1.2" } } }));

    const QVariantMap reply = ping();
    QCOMPARE(reply.value("status").toString(), QStringLiteral("success"));
    QCOMPARE(reply.value("params").toMap().value("text").toString(), QStringLiteral("hello"));
    QCOMPARE(reply.value("params").toMap().value("thingCount").toInt(), 0);
}

void TestJsonRpcServer::validParamsReachTheHandler()
{
    const int calls = pluginCallCount();
    const QVariantMap reply = injectAndWait("TestEnergy.Check", checkParams()).toMap();
    QCOMPARE(reply.value("status").toString(), QStringLiteral("success"));
    QCOMPARE(pluginCallCount(), calls + 1);
    QVariantMap largestCount = checkParams();
    // 4294967295 is the largest 32-bit unsigned value. It is sent as a double, because JSON
    // numbers carry no integer type.
    largestCount.insert("count", 4294967295.0);
    QCOMPARE(injectAndWait("TestEnergy.Check", largestCount).toMap().value("status").toString(), QStringLiteral("success"));

    // A message of exactly the size limit is still served.
    const QByteArray head = "{\"id\":7,\"method\":\"TestEnergy.Ping\",\"params\":{\"text\":\"";
    const QByteArray tail = "\"}}";
    // Pads the text so the whole message is exactly maxMessageSize bytes: the limit minus the head
    // and tail sizes.
    const QByteArray largest = head + QByteArray(JsonRpcServer::maxMessageSize - head.size() - tail.size(), 'x') + tail;
    QCOMPARE(largest.size(), JsonRpcServer::maxMessageSize);
    QCOMPARE(injectRawAndWait(largest).toMap().value("status").toString(), QStringLiteral("success"));
}

void TestJsonRpcServer::badInputIsRefused_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QString>("expectedError");

    QTest::newRow("not JSON") << QByteArray("{\"id\": 1, \"method\": ") << "not valid JSON";
    QTest::newRow("plain text") << QByteArray("hello server") << "not valid JSON";
    QTest::newRow("array") << QByteArray("[1, 2, 3]") << "not a JSON object";
    QTest::newRow("no id") << QByteArray("{\"method\": \"TestEnergy.Ping\", \"params\": {\"text\": \"a\"}}") << "no \"id\"";
    // Ids must be JSON integers, so a string id or a fractional id is refused.
    QTest::newRow("string id") << QByteArray("{\"id\": \"1\", \"method\": \"TestEnergy.Ping\", \"params\": {\"text\": \"a\"}}") << "not an integer";
    QTest::newRow("fractional id") << QByteArray("{\"id\": 1.5, \"method\": \"TestEnergy.Ping\", \"params\": {\"text\": \"a\"}}") << "not an integer";
    QTest::newRow("unknown request member") << QByteArray("{\"id\": 1, \"method\": \"TestEnergy.Ping\", \"params\": {\"text\": \"a\"}, \"x\": 1}") << "unknown member \"x\"";
    QTest::newRow("no method") << QByteArray("{\"id\": 1}") << "no \"method\"";
    QTest::newRow("method without namespace") << QByteArray("{\"id\": 1, \"method\": \"Ping\"}") << "not of the form";
    QTest::newRow("unknown namespace") << QByteArray("{\"id\": 1, \"method\": \"NoSuch.Ping\"}") << "Unknown namespace \"NoSuch\"";
    QTest::newRow("unknown method") << QByteArray("{\"id\": 1, \"method\": \"TestEnergy.Pong\"}") << "Unknown method \"TestEnergy.Pong\"";
    QTest::newRow("params not an object") << QByteArray("{\"id\": 1, \"method\": \"TestEnergy.Ping\", \"params\": [\"a\"]}") << "\"params\" is not an object";
    QTest::newRow("string as number") << checkRequest("text", 5) << "'params.text' must be a string";
    QTest::newRow("negative unsigned") << checkRequest("count", -1) << "'params.count' must be an unsigned integer";
    // 4294967297 is 2^32 + 1, which would wrap to 1 if narrowed to 32 bits.
    QTest::newRow("unsigned beyond 32 bits") << checkRequest("count", 4294967297.0) << "'params.count' must be an unsigned integer of 32 bits";
    // Optional params are sent by their bare names; the o: prefix exists only in the schema.
    QTest::newRow("optional member named with its prefix") << checkRequest("o:ids", "nope") << "'params.o:ids' is not a known member";
    QTest::newRow("fractional unsigned") << checkRequest("count", 1.5) << "'params.count' must be an unsigned integer";
    QTest::newRow("number as string") << checkRequest("factor", "1.5") << "'params.factor' must be a number";
    QTest::newRow("bool as string") << checkRequest("enabled", "true") << "'params.enabled' must be true or false";
    QTest::newRow("missing required") << checkRequest("mode", QVariant()) << "'params.mode' is required but missing";
    QTest::newRow("unknown enum key") << checkRequest("mode", "TestModeMaybe") << "\"TestModeMaybe\", which is not a key of TestMode";
    // Enums travel only as key names, so the number 1 is refused even though TestMode has a key
    // with that value.
    QTest::newRow("enum as number") << checkRequest("mode", 1) << "'params.mode' must be a key name of TestMode";
    QTest::newRow("unknown param") << checkRequest("colour", "red") << "'params.colour' is not a known member";
    QTest::newRow("list as string") << checkRequest("ids", thingId) << "'params.ids' must be a list";
    QTest::newRow("bad UUID in list") << checkRequest("ids", QVariantList { thingId, "nope" }) << "'params.ids[1]' must be a UUID string";
    QTest::newRow("number in a string list") << checkRequest("tags", QVariantList { "x", 2 }) << "'params.tags[1]' must be a string";
    QTest::newRow("bad date") << checkRequest("day", "2026-13-01") << "'params.day' must be a date";
    QTest::newRow("bad time") << checkRequest("at", "25:00") << "'params.at' must be a time";
    // Validation reaches into objects inside lists, and the error names the extra unit member by
    // its full path.
    QTest::newRow("unknown member of an object in a list")
            << json({ { "id", 1 }, { "method", "Integrations.AddThing" },
                      { "params", QVariantMap { { "thingClassId", SimulatedIntegrations::evChargerThingClassId },
                                                { "name", "Wallbox" },
                                                { "thingParams", QVariantList { QVariantMap {
                                                      { "paramTypeId", SimulatedIntegrations::evChargerSerialNumberParamTypeId },
                                                      { "value", "SN" }, { "unit", "none" } } } } } } })
            << "'params.thingParams[0].unit' is not a known member";
}

void TestJsonRpcServer::badInputIsRefused()
{
    QFETCH(QByteArray, message);
    QFETCH(QString, expectedError);

    // Snapshots the call and thing counts and watches for terminations, to prove the refused
    // message changed nothing and closed nothing.
    const int calls = pluginCallCount();
    const int things = m_core->thingManager()->configuredThings().count();
    QSignalSpy terminated(m_mockTcpServer, &MockTcpServer::connectionTerminated);

    const QVariantMap reply = injectRawAndWait(message).toMap();
    QCOMPARE(reply.value("status").toString(), QStringLiteral("error"));
    QVERIFY2(reply.value("error").toString().contains(expectedError), qPrintable(reply.value("error").toString()));
    QCOMPARE(pluginCallCount(), calls);
    QCOMPARE(m_core->thingManager()->configuredThings().count(), things);

    // The connection stays open and keeps serving.
    QCOMPARE(terminated.count(), 0);
    QCOMPARE(ping().value("status").toString(), QStringLiteral("success"));
}

void TestJsonRpcServer::integersMustFitTheirType_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<double>("value");
    QTest::addColumn<bool>("valid");

    // Each integer type accepts its own limits and refuses one step beyond them.
    QTest::newRow("Int max") << "Int" << 2147483647.0 << true;
    QTest::newRow("Int min") << "Int" << -2147483648.0 << true;
    QTest::newRow("Int above max") << "Int" << 2147483648.0 << false;
    QTest::newRow("Int below min") << "Int" << -2147483649.0 << false;
    QTest::newRow("Uint max") << "Uint" << 4294967295.0 << true;
    QTest::newRow("Uint wrapping to 1") << "Uint" << 4294967297.0 << false;
    // Int64 accepts values beyond 32 bits; here the value is -(2^32 + 1).
    QTest::newRow("Int64 beyond 32 bits") << "Int64" << -4294967297.0 << true;
    // 2^63 can be held exactly as a double and is one past the qint64 maximum.
    QTest::newRow("Int64 at 2^63") << "Int64" << 9223372036854775808.0 << false;
    QTest::newRow("Uint64 beyond 32 bits") << "Uint64" << 4294967297.0 << true;
    QTest::newRow("Uint64 negative") << "Uint64" << -1.0 << false;
    QTest::newRow("Uint64 at 2^64") << "Uint64" << 18446744073709551616.0 << false;
}

void TestJsonRpcServer::integersMustFitTheirType()
{
    QFETCH(QString, type);
    QFETCH(double, value);
    QFETCH(bool, valid);

    // validateParams returns an empty string when the value is valid, and otherwise an error text,
    // which is printed on failure.
    const JsonValidator validator({}, {});
    const QString error = validator.validateParams({ { "n", type } }, QJsonObject { { "n", value } });
    QVERIFY2(error.isEmpty() == valid, qPrintable(error));
}

void TestJsonRpcServer::oversizedMessageClosesConnection()
{
    const QUuid client = QUuid::createUuid();
    const int calls = pluginCallCount();
    QSignalSpy terminated(m_mockTcpServer, &MockTcpServer::connectionTerminated);

    const QByteArray head = "{\"id\":8,\"method\":\"TestEnergy.Ping\",\"params\":{\"text\":\"";
    // The text alone is maxMessageSize bytes, so the message exceeds the limit by the sizes of the
    // head and tail.
    const QByteArray oversized = head + QByteArray(JsonRpcServer::maxMessageSize, 'x') + "\"}}";
    const QVariantMap reply = injectRawAndWait(oversized, client).toMap();

    QCOMPARE(reply.value("status").toString(), QStringLiteral("error"));
    QVERIFY(reply.value("error").toString().contains("more than the limit"));
    QCOMPARE(pluginCallCount(), calls);
    // An oversized message gets an error reply, and then only this client's connection is closed.
    QCOMPARE(terminated.count(), 1);
    QCOMPARE(terminated.first().first().toUuid(), client);
    QVERIFY(!m_mockTcpServer->isConnected(client));

    // Other clients are not affected.
    QCOMPARE(ping().value("status").toString(), QStringLiteral("success"));
}

void TestJsonRpcServer::notificationsOnlyForEnabledNamespaces()
{
    const QUuid energyClient = QUuid::createUuid();
    const QUuid integrationsClient = QUuid::createUuid();
    const QUuid quietClient = QUuid::createUuid();
    // energyClient enables only TestEnergy, integrationsClient enables Integrations and Energy,
    // and quietClient connects with no namespace enabled.
    QCOMPARE(injectAndWait("JSONRPC.SetNotificationStatus", { { "namespaces", QStringList { "TestEnergy" } } }, energyClient)
             .toMap().value("status").toString(), QStringLiteral("success"));
    QCOMPARE(injectAndWait("JSONRPC.SetNotificationStatus", { { "namespaces", QStringList { "Integrations", "Energy" } } }, integrationsClient)
             .toMap().value("status").toString(), QStringLiteral("success"));
    m_mockTcpServer->connectClient(quietClient);

    // The spy starts after the setup, so it sees only the traffic from the ping and from AddThing.
    QSignalSpy spy(m_mockTcpServer, &MockTcpServer::outgoingData);
    QCOMPARE(ping(quietClient).value("status").toString(), QStringLiteral("success"));
    const QVariantMap added = injectAndWait("Integrations.AddThing",
                                            { { "thingClassId", SimulatedIntegrations::carThingClassId }, { "name", "Car" } },
                                            quietClient).toMap();
    QCOMPARE(added.value("params").toMap().value("thingError").toString(), QStringLiteral("ThingErrorNoError"));

    QCOMPARE(notificationNames(messagesTo(spy, energyClient)), QStringList { "TestEnergy.Pinged" });
    QCOMPARE(notificationNames(messagesTo(spy, integrationsClient)), QStringList { "Integrations.ThingAdded" });
    QCOMPARE(notificationNames(messagesTo(spy, quietClient)), QStringList());
    // The Pinged params carry the text that ping() sent.
    const QVariant pinged = checkNotification(spy, "TestEnergy.Pinged");
    QCOMPARE(pinged.toMap().value("params").toMap().value("text").toString(), QStringLiteral("hello"));

    // Switching a namespace off stops its notifications; unknown namespaces are refused.
    const QVariantMap unknown = injectAndWait("JSONRPC.SetNotificationStatus",
                                              { { "namespaces", QStringList { "TestEnergy", "NoSuch" } } }, energyClient).toMap();
    QCOMPARE(unknown.value("status").toString(), QStringLiteral("error"));
    QVERIFY(unknown.value("error").toString().contains("NoSuch"));
    // An empty list turns off all of energyClient's notifications.
    injectAndWait("JSONRPC.SetNotificationStatus", { { "namespaces", QStringList() } }, energyClient);
    spy.clear();
    ping(quietClient);
    QCOMPARE(notificationNames(messagesTo(spy, energyClient)), QStringList());

    // Removes the car so the configured thing count returns to its starting value.
    injectAndWait("Integrations.RemoveThing", { { "thingId", added.value("params").toMap().value("thingId") } });
}

void TestJsonRpcServer::asyncReplyFinishes()
{
    // The handler finishes the reply 50 ms later through a timer, and the final data it sets is
    // what arrives.
    const QVariantMap reply = injectAndWait("TestEnergy.FinishLater", { { "delay", 50 } }).toMap();
    QCOMPARE(reply.value("status").toString(), QStringLiteral("success"));
    QCOMPARE(reply.value("params").toMap().value("done").toBool(), true);
}

void TestJsonRpcServer::asyncReplyThatNeverFinishesTimesOut()
{
    // The timeout is lowered to 300 ms and reset right after the call, before any check can return
    // early and leave it lowered.
    const int bound = 300;
    setReplyTimeout(bound);
    QElapsedTimer timer;
    timer.start();
    const QVariantMap reply = injectAndWait("TestEnergy.NeverFinish").toMap();
    const qint64 elapsed = timer.elapsed();
    setReplyTimeout(JsonRpcServer::defaultReplyTimeout);

    QCOMPARE(reply.value("status").toString(), QStringLiteral("error"));
    QVERIFY(reply.value("error").toString().contains("TestEnergy.NeverFinish did not finish within 300 ms"));
    // Allows 20 ms of early timer firing and up to 3 s of scheduling delay.
    QVERIFY2(elapsed >= bound - 20 && elapsed < bound + 3000, qPrintable(QString::number(elapsed)));
    // The server still serves after a reply has timed out.
    QCOMPARE(ping().value("status").toString(), QStringLiteral("success"));
}

void TestJsonRpcServer::integrationsManageThings()
{
    // Filters by the evcharger interface; both id lists are sorted before comparing, so the
    // reply's order does not matter.
    const QVariantList classes = injectAndWait("Integrations.GetThingClasses", { { "interfaces", QStringList { "evcharger" } } })
            .toMap().value("params").toMap().value("thingClasses").toList();
    QStringList classIds;
    for (const QVariant &thingClass : classes)
        classIds.append(thingClass.toMap().value("id").toString());
    classIds.sort();
    QStringList chargerIds { SimulatedIntegrations::evChargerThingClassId.toString(QUuid::WithoutBraces),
                             SimulatedIntegrations::evChargerRfidThingClassId.toString(QUuid::WithoutBraces) };
    chargerIds.sort();
    QCOMPARE(classIds, chargerIds);

    const QVariantMap missingSerial = injectAndWait("Integrations.AddThing",
                                                    { { "thingClassId", SimulatedIntegrations::evChargerThingClassId },
                                                      { "name", "Wallbox" } }).toMap();
    // Without the serial number param, adding this class fails with ThingErrorMissingParameter.
    verifyError(missingSerial, "thingError", "ThingErrorMissingParameter");

    const QVariantMap added = injectAndWait("Integrations.AddThing",
                                            { { "thingClassId", SimulatedIntegrations::evChargerThingClassId },
                                              { "name", "Wallbox" },
                                              { "thingParams", QVariantList { QVariantMap {
                                                    { "paramTypeId", SimulatedIntegrations::evChargerSerialNumberParamTypeId },
                                                    { "value", "SN-42" } } } } }).toMap();
    verifyError(added, "thingError", "ThingErrorNoError");
    const QString chargerId = added.value("params").toMap().value("thingId").toString();
    QVERIFY(!QUuid::fromString(chargerId).isNull());

    // The actor and source fields travel from the request into the Action that ThingManager's
    // actionExecuted signal carries.
    QSignalSpy executed(m_core->thingManager(), &ThingManager::actionExecuted);
    const QVariantMap plugIn = injectAndWait("Integrations.ExecuteAction",
                                             { { "thingId", chargerId },
                                               { "actionTypeId", SimulatedIntegrations::evChargerPluggedInStateTypeId },
                                               { "params", QVariantList { QVariantMap {
                                                     { "paramTypeId", SimulatedIntegrations::evChargerPluggedInStateTypeId },
                                                     { "value", true } } } },
                                               { "actorUsername", "alice" }, { "actorDisplayName", "Alice" },
                                               { "sourceName", "app" } }).toMap();
    verifyError(plugIn, "thingError", "ThingErrorNoError");
    QCOMPARE(executed.count(), 1);
    const Action action = executed.first().first().value<Action>();
    QCOMPARE(action.actorUsername(), QStringLiteral("alice"));
    QCOMPARE(action.actorDisplayName(), QStringLiteral("Alice"));
    QCOMPARE(action.sourceName(), QStringLiteral("app"));

    // The thing and its state survive a restart of the server.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("it is not a plugin"));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("its interface is"));
    restartServer();
    const QVariantMap things = injectAndWait("Integrations.GetThings", { { "thingId", chargerId } }).toMap();
    verifyError(things, "thingError", "ThingErrorNoError");
    const QVariantMap thing = things.value("params").toMap().value("things").toList().value(0).toMap();
    QCOMPARE(thing.value("name").toString(), QStringLiteral("Wallbox"));
    QCOMPARE(thing.value("params").toList().value(0).toMap().value("value").toString(), QStringLiteral("SN-42"));
    // States are matched by name; pluggedIn must still read true after the restart.
    bool pluggedIn = false;
    for (const QVariant &state : thing.value("states").toList()) {
        if (state.toMap().value("name") == QLatin1String("pluggedIn"))
            pluggedIn = state.toMap().value("value").toBool();
    }
    QVERIFY(pluggedIn);

    verifyError(injectAndWait("Integrations.RemoveThing", { { "thingId", chargerId } }), "thingError", "ThingErrorNoError");
    // A second removal and a lookup of the removed id both report ThingErrorThingNotFound.
    verifyError(injectAndWait("Integrations.RemoveThing", { { "thingId", chargerId } }), "thingError", "ThingErrorThingNotFound");
    verifyError(injectAndWait("Integrations.GetThings", { { "thingId", chargerId } }), "thingError", "ThingErrorThingNotFound");
    // Without a thingId, the reply is expected not to carry ThingErrorThingNotFound, so the check
    // for that error must report a difference.
    QVERIFY(!ZenqoTestBase::jsonRpcErrorCheck(injectAndWait("Integrations.GetThings"), "thingError", "ThingErrorThingNotFound").isEmpty());
}

void TestJsonRpcServer::introspectDescribesTheApi()
{
    const QVariantMap reply = injectAndWait("JSONRPC.Introspect").toMap();
    QCOMPARE(reply.value("status").toString(), QStringLiteral("success"));
    const QVariantMap api = reply.value("params").toMap();
    const QVariantMap check = api.value("methods").toMap().value("TestEnergy.Check").toMap();
    QCOMPARE(check.value("permissionScope").toString(), QStringLiteral("PermissionScopeAdmin"));
    // Enum params refer to their type as $ref:TestMode, the form enumRef produces in the handler.
    QCOMPARE(check.value("params").toMap().value("mode").toString(), QStringLiteral("$ref:TestMode"));
    QVERIFY(api.value("methods").toMap().contains("Integrations.ExecuteAction"));
    QVERIFY(api.value("notifications").toMap().contains("TestEnergy.Pinged"));
    QVERIFY(api.value("notifications").toMap().contains("Integrations.StateChanged"));
    const QVariantMap enums = api.value("types").toMap().value("enums").toMap();
    QCOMPARE(enums.value("TestMode").toStringList(), QStringList({ "TestModeOff", "TestModeOn" }));
    QCOMPARE(enums.value("ThingError").toStringList().first(), QStringLiteral("ThingErrorNoError"));
}

std::unique_ptr<TcpServer> TestJsonRpcServer::startTcpServer()
{
    // The transport is registered with the JSON-RPC server before it listens. A failed start
    // returns null so QVERIFY(server) fails, and the unique_ptr ends the server when the test
    // returns.
    auto server = std::make_unique<TcpServer>();
    m_core->jsonRpcServer()->registerTransport(server.get());
    if (!server->startServer())
        return nullptr;
    return server;
}

void TestJsonRpcServer::tcpFramesMessagesByLine()
{
    const std::unique_ptr<TcpServer> server = startTcpServer();
    QVERIFY(server);
    QTcpSocket client;
    QVERIFY(connectSocket(&client, server->serverPort()));

    // Two messages go out in one write, with an extra empty line after the first; both are
    // answered, in order.
    client.write(pingRequest(1, "first") + "\n" + pingRequest(2, "second"));
    QCOMPARE(readMessage(&client).value("params").toMap().value("text").toString(), QStringLiteral("first"));
    QCOMPARE(readMessage(&client).value("params").toMap().value("text").toString(), QStringLiteral("second"));

    // Split at every byte, so each newline search starts in a new piece.
    client.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    const QByteArray pieces = pingRequest(3, QByteArray(300, 'a')) + pingRequest(4, "b");
    for (char byte : pieces) {
        client.write(&byte, 1);
        client.flush();
    }
    const QVariantMap third = readMessage(&client);
    QCOMPARE(third.value("id").toInt(), 3);
    QCOMPARE(third.value("params").toMap().value("text").toString(), QString(300, 'a'));
    QCOMPARE(readMessage(&client).value("id").toInt(), 4);
}

void TestJsonRpcServer::tcpIdleDeadlineOnlyForPartialMessages()
{
    const std::unique_ptr<TcpServer> server = startTcpServer();
    QVERIFY(server);
    server->setIdleTimeout(1000);
    QSignalSpy disconnected(server.get(), &TransportInterface::clientDisconnected);

    QTcpSocket quiet;
    QVERIFY(connectSocket(&quiet, server->serverPort()));
    QTcpSocket partial;
    QVERIFY(connectSocket(&partial, server->serverPort()));
    QTRY_COMPARE_WITH_TIMEOUT(server->connectionCount(), 2, 30000);

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Dropping TCP client .* because it sent 13 bytes of a message "
                                                          "and then nothing for 1000 ms"));
    // 13 bytes with no newline, so a partial message is pending and the 1 s idle deadline applies.
    partial.write("{\"id\": 1, \"me");
    QTRY_COMPARE_WITH_TIMEOUT(partial.state(), QAbstractSocket::UnconnectedState, 30000);
    QTRY_COMPARE_WITH_TIMEOUT(disconnected.count(), 1, 30000);

    // The quiet client waited as long without a partial message and stays.
    QCOMPARE(quiet.state(), QAbstractSocket::ConnectedState);
    quiet.write(pingRequest(2, "still here"));
    QCOMPARE(readMessage(&quiet).value("status").toString(), QStringLiteral("success"));

    // The deadline counts from the last byte, not from the message's first:
    // a message that trickles in for longer than the deadline is served.
    server->setIdleTimeout(2000);
    const QByteArray slow = pingRequest(3, QByteArray(40, 's'));
    // Checks that the trickle outlasts two deadlines: at 60 ms per byte, any message over 66 bytes
    // takes more than 4 s.
    QVERIFY(slow.size() * 60 > 2 * server->idleTimeout());
    // The newline is held back and sent last, so the message stays partial for the whole trickle.
    for (char byte : slow.chopped(1)) {
        quiet.write(&byte, 1);
        quiet.flush();
        QTest::qWait(60);
    }
    quiet.write("\n");
    QCOMPARE(readMessage(&quiet).value("params").toMap().value("text").toString(), QString(40, 's'));
    // Still only the earlier drop, because gaps of 60 ms never reach the 2 s deadline.
    QCOMPARE(disconnected.count(), 1);
}

void TestJsonRpcServer::tcpClientThatDoesNotReadIsDropped()
{
    const std::unique_ptr<TcpServer> server = startTcpServer();
    QVERIFY(server);
    // The limit on unsent output is 64 KiB for this test.
    server->setMaxPendingOutput(64 * 1024);
    QSignalSpy dropped(server.get(), &TransportInterface::clientDisconnected);
    QTcpSocket reader;
    QVERIFY(connectSocket(&reader, server->serverPort()));
    QTcpSocket stuck;
    QVERIFY(connectSocket(&stuck, server->serverPort()));
    stopReading(&stuck);

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Dropping TCP client .* because it does not read: \\d+ bytes of "
                                                          "output wait for it, more than the limit of 65536"));
    // The stuck client stops taking answers, so its output piles up on the server until it passes
    // 64 KiB and the client is dropped.
    floodWithPings(&stuck, 400, dropped);
    QTRY_COMPARE_WITH_TIMEOUT(dropped.count(), 1, 30000);

    // A client that reads gets answers larger than the limit.
    reader.write(pingRequest(1, QByteArray(512 * 1024, 'r')));
    QCOMPARE(readMessage(&reader).value("params").toMap().value("text").toString().size(), 512 * 1024);
    QCOMPARE(ping().value("status").toString(), QStringLiteral("success"));
}

void TestJsonRpcServer::tcpClosingIsBounded()
{
    const std::unique_ptr<TcpServer> server = startTcpServer();
    QVERIFY(server);
    // The output limit is set very high, so the stuck client is never dropped for not reading and
    // only the 1 s close deadline can end it.
    server->setMaxPendingOutput(256 * 1024 * 1024);
    server->setCloseTimeout(1000);
    QSignalSpy disconnected(server.get(), &TransportInterface::clientDisconnected);
    QTcpSocket stuck;
    QVERIFY(connectSocket(&stuck, server->serverPort()));
    stopReading(&stuck);

    // More answers than the kernel buffers wait when the server closes the
    // connection for the oversized line at the end.
    floodWithPings(&stuck, 64, disconnected);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("sent a message of \\d+ bytes; closing its connection"));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Dropping TCP client .* because it did not take its last "
                                                          "\\d+ bytes within 1000 ms of closing"));
    // One byte over the limit with no newline. The server closes the connection, the queued
    // answers cannot drain, and the close deadline drops the client.
    stuck.write(QByteArray(JsonRpcServer::maxMessageSize + 1, 'x'));
    QTRY_COMPARE_WITH_TIMEOUT(disconnected.count(), 1, 30000);
    QCOMPARE(server->connectionCount(), 0);
}

void TestJsonRpcServer::tcpConnectionsBeyondTheCapAreRefused()
{
    const std::unique_ptr<TcpServer> server = startTcpServer();
    QVERIFY(server);
    // With a cap of three, a fourth connection is refused with a warning and closed.
    server->setMaxConnections(3);
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<QTcpSocket>());
        QVERIFY(connectSocket(clients.back().get(), server->serverPort()));
    }
    QTRY_COMPARE_WITH_TIMEOUT(server->connectionCount(), 3, 30000);

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Refusing TCP connection from 127.0.0.1: already 3 connections"));
    QTcpSocket refused;
    refused.connectToHost(QHostAddress::LocalHost, server->serverPort());
    // The refused socket ends up unconnected, while the three admitted clients keep being served.
    QTRY_COMPARE_WITH_TIMEOUT(refused.state(), QAbstractSocket::UnconnectedState, 30000);
    QCOMPARE(server->connectionCount(), 3);
    clients.front()->write(pingRequest(1, "served"));
    QCOMPARE(readMessage(clients.front().get()).value("status").toString(), QStringLiteral("success"));

    // A closed connection makes room for a new one.
    clients.back()->disconnectFromHost();
    // The server sees the disconnect asynchronously, so the count is polled until it falls to 2.
    QTRY_COMPARE_WITH_TIMEOUT(server->connectionCount(), 2, 30000);
    QTcpSocket admitted;
    QVERIFY(connectSocket(&admitted, server->serverPort()));
    admitted.write(pingRequest(2, "admitted"));
    QCOMPARE(readMessage(&admitted).value("status").toString(), QStringLiteral("success"));
}

void TestJsonRpcServer::tcpLineWithoutEndIsBounded()
{
    const std::unique_ptr<TcpServer> server = startTcpServer();
    QVERIFY(server);
    QTcpSocket client;
    QVERIFY(connectSocket(&client, server->serverPort()));

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("sent a message of \\d+ bytes; closing its connection"));
    // maxMessageSize plus 64 KiB with no newline. The server answers with an error and closes,
    // rather than waiting for the end of the line.
    client.write(QByteArray(JsonRpcServer::maxMessageSize + 64 * 1024, '['));
    const QVariantMap reply = readMessage(&client);
    QCOMPARE(reply.value("status").toString(), QStringLiteral("error"));
    QVERIFY2(reply.value("error").toString().contains("more than the limit"), qPrintable(reply.value("error").toString()));
    QTRY_COMPARE_WITH_TIMEOUT(client.state(), QAbstractSocket::UnconnectedState, 30000);
}

// The moc include is needed because TestJsonRpcServer is a Q_OBJECT declared in this .cpp file.
QTEST_GUILESS_MAIN(TestJsonRpcServer)
#include "testjsonrpcserver.moc"
