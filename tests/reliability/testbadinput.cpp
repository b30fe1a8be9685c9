// Malformed requests to the "ChargingSessions" JSON-RPC namespace and to
// GetSessions on the sessions service: each must be answered with a clear
// error, and none may change the stored configuration, profiles or sessions.
// The host server runs in-process with the plugin loaded from the build tree;
// the plugin's own sessions service answers on a private bus.

#include <chargingsessionsdbusnames.h>
#include <chargingsessionsmanager.h>
#include <chargingsessionssettings.h>
#include <energyplugin.h>
#include <mocktcpserver.h>
#include <privatesystembus.h>
#include <sessionfixture.h>
#include <sessionsdatabasereader.h>
#include <zenqocore.h>
#include <zenqosettings.h>
#include <zenqotestbase.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QTest>

#include <limits>

namespace {

// A successful SetConfiguration reports this key in params.chargingSessionsError.
const QString noError = QStringLiteral("ChargingSessionsErrorNoError");
// Expected texts beginning with this prefix are error keys inside a successful response; any other
// expected text is searched for in the server's error message.
const QString errorPrefix = QStringLiteral("ChargingSessionsError");
// Also bounds how long one GetSessions call may take, including the rows with 100000 car ids.
const int replyTimeoutMs = 60000;

// What the tests compare before and after every bad request.
struct Snapshot
{
    // The params of GetConfiguration, as a client reads them.
    QVariant configuration;
    // The reportProfiles list from GetReportProfiles.
    QVariant reportProfiles;
    // The session rows read straight from the database file.
    QList<QVariantMap> sessionRows;

    // QVariant equality compares nested maps and lists member by member, so any changed value
    // anywhere makes the snapshots differ.
    bool operator==(const Snapshot &other) const
    {
        return configuration == other.configuration && reportProfiles == other.reportProfiles
                && sessionRows == other.sessionRows;
    }
};

// Turns a response into one line of JSON for failure messages.
QString compact(const QVariant &value)
{
    return QString::fromUtf8(QJsonDocument::fromVariant(value).toJson(QJsonDocument::Compact));
}

QByteArray request(const QString &method, const QJsonObject &params)
{
    // One counter is shared by every data function, so each built request carries its own id.
    static int commandId = 0;
    // params is always present, even as an empty object, so rows like "no configuration" test a
    // missing member inside params rather than a missing params.
    const QJsonObject message { { "id", ++commandId }, { "method", QStringLiteral("ChargingSessions.") + method },
                                { "params", params } };
    return QJsonDocument(message).toJson(QJsonDocument::Compact);
}

QJsonObject configuration(const QString &reporterName, const QString &reporterEmail, const QJsonArray &recipients)
{
    return { { "reporterName", reporterName }, { "reporterEmail", reporterEmail }, { "recipientEmails", recipients } };
}

// The base for the configuration rows, which each differ from it in one member only.
QJsonObject validConfiguration()
{
    return configuration("Home office", "home@example.com", { "fleet@example.com" });
}

// A complete valid profile: the loop in reportProfile_data removes each of these ten members in
// turn to test that it is required.
QJsonObject clientProfile()
{
    return { { "name", "Company car" }, { "enabled", true }, { "reporterName", "Fleet office" },
             { "recipientEmails", QJsonArray { "fleet@example.com" } }, { "selectionType", "ReportSelectionTypeAll" },
             { "selectedThingIds", QJsonArray() }, { "reportPeriod", "ReportPeriodMonthly" },
             { "customDayCount", 1 }, { "customAnchorDate", "" }, { "sendTime", "08:30" } };
}

// The object with one member replaced, or removed when the value is undefined.
QJsonObject with(QJsonObject object, const QString &member, const QJsonValue &value)
{
    // An undefined value removes the member, e.g. with(validConfiguration(), "reporterName",
    // QJsonValue::Undefined) yields an object with only reporterEmail and recipientEmails.
    if (value.isUndefined())
        object.remove(member);
    else
        object.insert(member, value);
    return object;
}

QJsonArray nestedArrays(int depth)
{
    QJsonArray array;
    // Each round wraps the previous array inside a new one.
    for (int i = 0; i < depth; ++i)
        array = QJsonArray { array };
    return array;
}

QJsonObject nestedObjects(int depth)
{
    QJsonObject object;
    // Each round wraps the previous object, so depth 2 gives {"a":{"a":{}}}.
    for (int i = 0; i < depth; ++i)
        object = QJsonObject { { "a", object } };
    return object;
}

// A list of valid entries whose last one is the given bad one.
QJsonArray longListEndingIn(const QJsonValue &valid, int count, const QJsonValue &bad)
{
    // With count 40000 the bad entry sits at index 40000, the index the expected error texts name.
    QJsonArray list;
    for (int i = 0; i < count; ++i)
        list.append(valid);
    list.append(bad);
    return list;
}

// A SetConfiguration request whose reporter name is the given raw bytes.
QByteArray configurationWithRawName(const QByteArray &rawName)
{
    // The bytes go into the JSON text unescaped; building the message through QString would
    // re-encode them as valid UTF-8 and the parser would never see them.
    return R"({"id":1,"method":"ChargingSessions.SetConfiguration","params":{"configuration":{"reporterName":")"
            + rawName + R"(","reporterEmail":"","recipientEmails":[]}}})";
}

QVariantList getSessionsArguments(const QVariant &carThingIds, qint64 startTimestamp = 0, qint64 endTimestamp = 0)
{
    // Car ids, a start and an end timestamp as qint64, then three strings: the six arguments the
    // calls vary.
    return { carThingIds, startTimestamp, endTimestamp, QString(), QString(), QString() };
}

QString carIdText(const ThingId &id)
{
    // Without braces, as the JSON-RPC rows send car ids.
    return id.toString(QUuid::WithoutBraces);
}

}

class TestBadInput : public zenqoserver::ZenqoTestBase
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    void requestFraming_data();
    void requestFraming();
    void configuration_data();
    void configuration();
    void reportProfile_data();
    void reportProfile();
    void profileIdAndCars_data();
    void profileIdAndCars();
    void getSessions_data();
    void getSessions();

private:
    void addJsonRpcColumns();
    void addProfileRows(const char *name, const QString &member, const QJsonValue &value, const QString &expected);
    void verifyJsonRpcRefusal();
    Snapshot snapshot();
    QList<QVariantMap> sessionRows();
    bool writeMailApiConfiguration();
    QDBusMessage callGetSessions(const QVariantList &arguments);

    // The private bus on which the plugin's sessions service registers.
    PrivateSystemBus m_bus;
    // Replaced by the "remote-caller" connection in initTestCase; the D-Bus calls go through it.
    QDBusConnection m_remote = QDBusConnection(QString());
    // Taken once after setup; every refusal must leave the state equal to this.
    Snapshot m_before;
    // The id of the profile added in initTestCase; update rows name it so a slipped-through
    // request would change it.
    QString m_profileId;
    int m_requests = 0;
    // Incremented only after every check of a row passed, since a failing QVERIFY or QCOMPARE
    // returns early.
    int m_refused = 0;
};

void TestBadInput::initTestCase()
{
    // The bus must be up before the core loads the plugin, so its service has a bus to register
    // on.
    QVERIFY2(m_bus.start(), qPrintable(m_bus.errorString()));
    // Nothing from an earlier run may stay in the settings or storage.
    QDir(ZenqoSettings::settingsPath()).removeRecursively();
    QDir(ZenqoSettings::storagePath()).removeRecursively();
    QVERIFY(writeMailApiConfiguration());
    // Lets the core find the plugin in the build tree.
    qputenv("ZENQO_ENERGY_PLUGINS_EXTRA_PATH", ZENQO_CHARGINGSESSIONS_PLUGIN_DIR);
    // The refusals log warnings by the hundred; the count at the end is what matters.
    ZenqoTestBase::initTestCase(QStringLiteral("*.debug=false\n*.info=false\n*.warning=false\ndefault.info=true"));

    // The charging sessions plugin must be the only energy plugin loaded.
    QCOMPARE(m_core->energyPlugins().count(), 1);
    auto *manager = m_core->energyPlugins().constFirst()->findChild<ChargingSessionsManager *>();
    QVERIFY(manager && manager->database());
    // The fixture's sessions give the session rows something to compare.
    QVERIFY(SessionFixture::write(manager->database()));

    // A non-default configuration and a stored profile make any change by a bad request visible in
    // the snapshot.
    const QVariantMap configured = injectAndWait("ChargingSessions.SetConfiguration",
                                                 { { "configuration", validConfiguration().toVariantMap() } }).toMap();
    QCOMPARE(configured.value("params").toMap().value("chargingSessionsError").toString(), noError);
    const QVariantMap added = injectAndWait("ChargingSessions.AddReportProfile",
                                            { { "reportProfile", clientProfile().toVariantMap() } }).toMap();
    m_profileId = added.value("params").toMap().value("reportProfile").toMap().value("reportProfileId").toString();
    QVERIFY2(!m_profileId.isEmpty(), qPrintable(compact(added)));

    // A connection of its own, so the D-Bus calls arrive as a distinct caller on the private bus.
    m_remote = QDBusConnection::connectToBus(QDBusConnection::SystemBus, QStringLiteral("remote-caller"));
    QVERIFY2(m_remote.isConnected(), qPrintable(m_remote.lastError().message()));

    m_before = snapshot();
    // The fixture is expected to hold four sessions.
    QCOMPARE(m_before.sessionRows.count(), 4);
    QCOMPARE(m_before.reportProfiles.toList().count(), 1);
}

void TestBadInput::cleanupTestCase()
{
    // When every row passed, both numbers are equal.
    qInfo("bad inputs refused: %d/%d", m_refused, m_requests);
    QDBusConnection::disconnectFromBus(QStringLiteral("remote-caller"));
    ZenqoTestBase::cleanupTestCase();
}

// A slipped-through report must fail visibly rather than reach a real mail
// service: the plugin is pointed at a port nobody listens on.
bool TestBadInput::writeMailApiConfiguration()
{
    // initTestCase removed the settings directory just before.
    if (!QDir().mkpath(ZenqoSettings::settingsPath()))
        return false;
    const QString path = QDir(ZenqoSettings::settingsPath()).filePath(QStringLiteral("mailapi.conf"));
    {
        QSettings settings(path, QSettings::IniFormat);
        // Nothing listens on port 1 of the local host, so any attempt to send fails.
        settings.setValue("baseUrl", QStringLiteral("http://127.0.0.1:1"));
        settings.setValue("domain", QStringLiteral("reports.example"));
        settings.setValue("sender", QStringLiteral("reports@reports.example"));
        settings.setValue("credential", QStringLiteral("api:bad-input-test-key"));
    }
    // The file holds a credential, so it is made readable and writable by the owner only; failing
    // to set that fails the setup.
    return QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

Snapshot TestBadInput::snapshot()
{
    Snapshot state;
    // Read through JSON-RPC, so the comparison sees what a client would see.
    state.configuration = injectAndWait("ChargingSessions.GetConfiguration").toMap().value("params");
    state.reportProfiles = injectAndWait("ChargingSessions.GetReportProfiles").toMap().value("params").toMap().value("reportProfiles");
    state.sessionRows = sessionRows();
    return state;
}

// The table as the file holds it, through a connection of its own.
QList<QVariantMap> TestBadInput::sessionRows()
{
    // A reader of its own opens the database file, apart from the plugin's connection.
    SessionsDatabaseReader reader(ChargingSessionsSettings::databaseName());
    QList<QVariantMap> rows;
    if (!reader.readSessions(&rows))
        return { { { QStringLiteral("error"), reader.errorString() } } };
    return rows;
}

void TestBadInput::addJsonRpcColumns()
{
    // The raw bytes sent, which need not be valid JSON or UTF-8.
    QTest::addColumn<QByteArray>("message");
    // An error key of the namespace, or a part of the server's error text.
    QTest::addColumn<QString>("expected");
}

// Every refusal is checked in full: the answer, then the stored state.
void TestBadInput::verifyJsonRpcRefusal()
{
    QFETCH(QByteArray, message);
    QFETCH(QString, expected);
    ++m_requests;

    // Oversized messages cost the sender its connection: a client of its own.
    const QVariantMap response = injectRawAndWait(message, QUuid::createUuid()).toMap();
    const QString json = compact(response);
    // Error keys come in a response whose status is success; schema and framing errors come with
    // status error and a message.
    if (expected.startsWith(errorPrefix)) {
        QCOMPARE(response.value("status").toString(), QStringLiteral("success"));
        QVERIFY2(response.value("params").toMap().value("chargingSessionsError").toString() == expected, qPrintable(json));
    } else {
        QVERIFY2(response.value("status").toString() == QLatin1String("error"), qPrintable(json));
        // Only the first 2000 characters are printed, as responses to huge requests can be long.
        QVERIFY2(response.value("error").toString().contains(expected), qPrintable(json.left(2000)));
    }
    // The stored state is checked after every refusal, not only at the end.
    QVERIFY(snapshot() == m_before);
    ++m_refused;
}

void TestBadInput::requestFraming_data()
{
    addJsonRpcColumns();
    // A fragment reused with different ids and params to break one thing at a time.
    const QByteArray getConfiguration = R"("method":"ChargingSessions.GetConfiguration")";

    QTest::newRow("not JSON") << QByteArray("hello") << "not valid JSON";
    // Zero bytes of message.
    QTest::newRow("empty message") << QByteArray() << "not valid JSON";
    QTest::newRow("cut off") << QByteArray(R"({"id":1,)" + getConfiguration) << "not valid JSON";
    QTest::newRow("array") << QByteArray(R"([1,2])") << "not a JSON object";
    QTest::newRow("bare string") << QByteArray(R"("ChargingSessions.GetConfiguration")") << "not valid JSON";
    QTest::newRow("no id") << QByteArray("{" + getConfiguration + "}") << "no \"id\"";
    QTest::newRow("id as text") << QByteArray(R"({"id":"1",)" + getConfiguration + "}") << "not an integer";
    QTest::newRow("fractional id") << QByteArray(R"({"id":1.5,)" + getConfiguration + "}") << "not an integer";
    // 1e10 is a valid JSON number but lies beyond the 32-bit integer range of the id.
    QTest::newRow("id beyond 32 bits") << QByteArray(R"({"id":1e10,)" + getConfiguration + "}") << "not an integer";
    // 1e400 is past the largest double, and the row expects the parser to refuse it as invalid
    // JSON.
    QTest::newRow("number beyond a double") << QByteArray(R"({"id":1e400,)" + getConfiguration + "}") << "not valid JSON";
    // NaN is no JSON literal.
    QTest::newRow("NaN") << QByteArray(R"({"id":NaN,)" + getConfiguration + "}") << "not valid JSON";
    QTest::newRow("method as number") << QByteArray(R"({"id":1,"method":7})") << "no \"method\" string";
    QTest::newRow("unknown method") << QByteArray(R"({"id":1,"method":"ChargingSessions.GetConfigurations"})")
                                    << "Unknown method";
    QTest::newRow("namespace in lower case") << QByteArray(R"({"id":1,"method":"chargingsessions.GetConfiguration"})")
                                             << "Unknown namespace";
    QTest::newRow("method without namespace") << QByteArray(R"({"id":1,"method":"GetConfiguration"})")
                                              << "not of the form Namespace.Method";
    // params must be an object; null, lists and strings holding object text are all refused.
    QTest::newRow("params as list") << QByteArray(R"({"id":1,)" + getConfiguration + R"(,"params":[]})") << "\"params\" is not an object";
    QTest::newRow("params as text") << QByteArray(R"({"id":1,)" + getConfiguration + R"(,"params":"{}"})") << "\"params\" is not an object";
    QTest::newRow("params null") << QByteArray(R"({"id":1,)" + getConfiguration + R"(,"params":null})") << "\"params\" is not an object";
    QTest::newRow("token as number") << QByteArray(R"({"id":1,)" + getConfiguration + R"(,"token":5})") << "\"token\" is not a string";
    // A member that JSON-RPC 2.0 clients send, unknown to this server's request format.
    QTest::newRow("unknown request member") << QByteArray(R"({"id":1,)" + getConfiguration + R"(,"jsonrpc":"2.0"})")
                                            << "unknown member \"jsonrpc\"";
    // request() puts the extra member inside params, so the refusal names params.verbose.
    QTest::newRow("unknown member of GetConfiguration") << request("GetConfiguration", { { "verbose", true } })
                                                        << "'params.verbose' is not a known member";
    QTest::newRow("unknown member of GetReportProfiles") << request("GetReportProfiles", { { "enabled", true } })
                                                         << "'params.enabled' is not a known member";

    // Invalid UTF-8, wherever it sits, is refused by the parser.
    QTest::newRow("UTF-8: stray byte") << configurationWithRawName("\xff\xfe") << "invalid UTF8 string";
    // The two-byte form of "/", which UTF-8 forbids.
    QTest::newRow("UTF-8: overlong slash") << configurationWithRawName("\xc0\xaf") << "invalid UTF8 string";
    // A UTF-16 surrogate written as three UTF-8 bytes.
    QTest::newRow("UTF-8: encoded surrogate") << configurationWithRawName("\xed\xa0\x80") << "invalid UTF8 string";
    QTest::newRow("UTF-8: cut-off sequence") << configurationWithRawName("ab\xe2\x82") << "invalid UTF8 string";
    // The four bytes encode a code point above the Unicode range.
    QTest::newRow("UTF-8: beyond U+10FFFF") << configurationWithRawName("\xf4\x90\x80\x80") << "invalid UTF8 string";
    // The bad byte sits in a member name rather than a value.
    QTest::newRow("UTF-8: in a member name")
            << QByteArray("{\"id\":1,\"method\":\"ChargingSessions.SetConfiguration\",\"params\":{\"config\xff\":{}}}")
            << "invalid UTF8 string";
    // A lead byte directly followed by the closing quote.
    QTest::newRow("UTF-8: in the method") << QByteArray("{\"id\":1,\"method\":\"ChargingSessions.Get\xc3\"}")
                                          << "invalid UTF8 string";
    QTest::newRow("UTF-8: in a profile id")
            << QByteArray("{\"id\":1,\"method\":\"ChargingSessions.RemoveReportProfile\",\"params\":{\"reportProfileId\":\"\x80\"}}")
            << "invalid UTF8 string";

    // Nesting: past the parser's limit, or where the schema wants a flat value.
    QTest::newRow("nesting: 2000 lists")
            << QByteArray(R"({"id":1,"method":"ChargingSessions.SendReport","params":{"carThingIds":)"
                          + QByteArray(2000, '[') + QByteArray(2000, ']') + "}}")
            << "too deeply nested";
    // At 1000 levels the message parses, and the first car id is an array where a string belongs.
    QTest::newRow("nesting: 1000 lists for the car ids") << request("SendReport", { { "carThingIds", nestedArrays(1000) } })
                                                          << "'params.carThingIds[0]' must be a UUID string";
    QTest::newRow("nesting: 1000 objects as a name")
            << request("SetConfiguration", { { "configuration", with(validConfiguration(), "reporterName", nestedObjects(1000)) } })
            << "'params.configuration.reporterName' must be a string";
    // The unknown member is refused by name however deep its value is.
    QTest::newRow("nesting: 1000 objects as an unknown member")
            << request("SetConfiguration", { { "configuration", validConfiguration() }, { "extra", nestedObjects(1000) } })
            << "'params.extra' is not a known member";

    // Past the size limit the message is not even parsed.
    QTest::newRow("huge: 2 MB reporter name")
            << request("SetConfiguration", { { "configuration", with(validConfiguration(), "reporterName", QString(2 << 20, 'x')) } })
            << "more than the limit";
    // 100000 ids of 36 characters each, quoted and separated, make about 3.9 MB, past the size
    // limit.
    QTest::newRow("huge: 100000 car ids")
            << request("SendReport", { { "carThingIds", longListEndingIn(carIdText(SessionFixture::carA), 100000, "car") } })
            << "more than the limit";
}

void TestBadInput::requestFraming()
{
    // Each row's message and expected text are fetched inside the shared check.
    verifyJsonRpcRefusal();
}

void TestBadInput::configuration_data()
{
    addJsonRpcColumns();
    // Wraps any value as params.configuration.
    const auto row = [](const char *name, const QJsonValue &configurationValue, const QString &expected) {
        QTest::newRow(name) << request("SetConfiguration", { { "configuration", configurationValue } }) << expected;
    };
    // Changes one member of the valid configuration, or removes it when the value is undefined.
    const auto member = [&row](const char *name, const QString &memberName, const QJsonValue &value, const QString &expected) {
        row(name, with(validConfiguration(), memberName, value), expected);
    };
    const QString invalidEmail = QStringLiteral("ChargingSessionsErrorInvalidEmail");

    // params is present but empty.
    QTest::newRow("no configuration") << request("SetConfiguration", {}) << "'params.configuration' is required but missing";
    QTest::newRow("configuration beside an unknown member")
            << request("SetConfiguration", { { "configuration", validConfiguration() }, { "force", true } })
            << "'params.force' is not a known member";
    row("configuration null", QJsonValue::Null, "'params.configuration' must be an object");
    row("configuration as text", "home@example.com", "'params.configuration' must be an object");
    row("configuration as number", 1, "'params.configuration' must be an object");
    row("configuration as list", QJsonArray { validConfiguration() }, "'params.configuration' must be an object");
    row("configuration as bool", true, "'params.configuration' must be an object");

    member("reporter name as number", "reporterName", 42, "'params.configuration.reporterName' must be a string");
    member("reporter name null", "reporterName", QJsonValue::Null, "'params.configuration.reporterName' must be a string");
    member("reporter name as list", "reporterName", QJsonArray { "Home" }, "'params.configuration.reporterName' must be a string");
    member("reporter name as bool", "reporterName", false, "'params.configuration.reporterName' must be a string");
    // A high surrogate with no low one after it.
    member("reporter name with a lone surrogate", "reporterName", QString(QChar(0xd800)),
           "'params.configuration.reporterName' must be text without unpaired surrogates");
    member("reporter email as number", "reporterEmail", 1, "'params.configuration.reporterEmail' must be a string");
    member("reporter email null", "reporterEmail", QJsonValue::Null, "'params.configuration.reporterEmail' must be a string");
    member("reporter email as object", "reporterEmail", QJsonObject { { "address", "home@example.com" } },
           "'params.configuration.reporterEmail' must be a string");
    member("recipients as text", "recipientEmails", "fleet@example.com", "'params.configuration.recipientEmails' must be a list");
    member("recipients null", "recipientEmails", QJsonValue::Null, "'params.configuration.recipientEmails' must be a list");
    member("recipients as object", "recipientEmails", QJsonObject(), "'params.configuration.recipientEmails' must be a list");
    member("recipient as number", "recipientEmails", QJsonArray { "fleet@example.com", 7 },
           "'params.configuration.recipientEmails[1]' must be a string");
    member("recipient null", "recipientEmails", QJsonArray { QJsonValue::Null }, "'params.configuration.recipientEmails[0]' must be a string");
    member("recipient as list", "recipientEmails", QJsonArray { QJsonArray { "fleet@example.com" } },
           "'params.configuration.recipientEmails[0]' must be a string");
    // A low surrogate with no high one before it.
    member("recipient with a lone low surrogate", "recipientEmails", QJsonArray { QString(QChar(0xdc00)) + "@example.com" },
           "'params.configuration.recipientEmails[0]' must be text without unpaired surrogates");

    member("no reporter name", "reporterName", QJsonValue::Undefined, "'params.configuration.reporterName' is required but missing");
    member("no reporter email", "reporterEmail", QJsonValue::Undefined, "'params.configuration.reporterEmail' is required but missing");
    member("no recipients", "recipientEmails", QJsonValue::Undefined, "'params.configuration.recipientEmails' is required but missing");
    member("unknown member", "sender", "home@example.com", "'params.configuration.sender' is not a known member");
    // reporterName is removed and ReporterName added, so member names are matched by case; the row
    // expects the unknown-member text although reporterName is missing too.
    row("member name in another case", with(with(validConfiguration(), "reporterName", QJsonValue::Undefined), "ReporterName", "Home"),
        "'params.configuration.ReporterName' is not a known member");
    // The "o:" prefix counts as part of the name, not as a marker of an optional member.
    member("literal optional prefix", "o:reporterName", "Home", "'params.configuration.o:reporterName' is not a known member");

    // These pass the type checks, so the manager's invalid-email key comes back in a successful
    // response.
    member("reporter email without @", "reporterEmail", "home.example.com", invalidEmail);
    member("reporter email without domain", "reporterEmail", "home@example", invalidEmail);
    member("empty recipient", "recipientEmails", QJsonArray { "" }, invalidEmail);
    member("second recipient invalid", "recipientEmails", QJsonArray { "fleet@example.com", "tax office" }, invalidEmail);
    // "a." 100000 times plus "@" is 200001 characters, with nothing after the @.
    member("huge: 200 kB reporter email without an address", "reporterEmail", QString("a.").repeated(100000) + "@", invalidEmail);
    member("huge: 40000 recipients, the last one invalid", "recipientEmails",
           longListEndingIn("fleet@example.com", 40000, "fleet"), invalidEmail);
    member("huge: 40000 recipients, the last one a number", "recipientEmails",
           longListEndingIn("fleet@example.com", 40000, 1), "'params.configuration.recipientEmails[40000]' must be a string");
}

void TestBadInput::configuration()
{
    verifyJsonRpcRefusal();
}

// Every profile row goes to both methods that take a profile; the update
// names the stored profile, so anything that slips through would change it.
void TestBadInput::addProfileRows(const char *name, const QString &member, const QJsonValue &value, const QString &expected)
{
    // The added profile carries no id.
    const QJsonObject added = with(clientProfile(), member, value);
    // The id is set first, then the tested member is changed or removed.
    QJsonObject updated = with(clientProfile(), "reportProfileId", m_profileId);
    updated = with(updated, member, value);
    // Each call adds two rows, "add: …" and "update: …", with the same expected text.
    QTest::addRow("add: %s", name) << request("AddReportProfile", { { "reportProfile", added } }) << expected;
    QTest::addRow("update: %s", name) << request("UpdateReportProfile", { { "reportProfile", updated } }) << expected;
}

void TestBadInput::reportProfile_data()
{
    addJsonRpcColumns();
    const QString invalidProfile = QStringLiteral("ChargingSessionsErrorInvalidReportProfile");
    const QString invalidThingId = QStringLiteral("ChargingSessionsErrorInvalidThingId");
    // Each expected text below closes this quote after the member name.
    const QString profile = QStringLiteral("'params.reportProfile.");

    QTest::newRow("add: no profile") << request("AddReportProfile", {}) << "'params.reportProfile' is required but missing";
    // The stored id sent as a bare string where an object belongs.
    QTest::newRow("update: profile as text") << request("UpdateReportProfile", { { "reportProfile", m_profileId } })
                                             << "'params.reportProfile' must be an object";
    QTest::newRow("add: profile as list") << request("AddReportProfile", { { "reportProfile", QJsonArray { clientProfile() } } })
                                          << "'params.reportProfile' must be an object";

    addProfileRows("name as number", "name", 42, profile + "name' must be a string");
    addProfileRows("enabled as text", "enabled", "yes", profile + "enabled' must be true or false");
    addProfileRows("enabled as 1", "enabled", 1, profile + "enabled' must be true or false");
    addProfileRows("reporter name null", "reporterName", QJsonValue::Null, profile + "reporterName' must be a string");
    addProfileRows("recipients as text", "recipientEmails", "fleet@example.com", profile + "recipientEmails' must be a list");
    addProfileRows("selection as number", "selectionType", 2, profile + "selectionType' must be a key name of ReportSelectionType");
    // Only the part naming the unknown key is matched.
    addProfileRows("selection as unknown key", "selectionType", "ReportSelectionTypeUsers",
                   "\"ReportSelectionTypeUsers\", which is not a key of ReportSelectionType");
    addProfileRows("period as number", "reportPeriod", 1, profile + "reportPeriod' must be a key name of ReportPeriod");
    // Key names are matched with their case, so the lower-case name is refused.
    addProfileRows("period in lower case", "reportPeriod", "reportperiodmonthly", "which is not a key of ReportPeriod");
    addProfileRows("thing ids as text", "selectedThingIds", carIdText(SessionFixture::carA), profile + "selectedThingIds' must be a list");
    addProfileRows("day count as text", "customDayCount", "7", profile + "customDayCount' must be an unsigned integer of 32 bits");
    // A number shaped like a date is still not a date string.
    addProfileRows("anchor date as number", "customAnchorDate", 20260101, profile + "customAnchorDate' must be a date");
    addProfileRows("send time as number", "sendTime", 830, profile + "sendTime' must be a time");

    for (const char *member : { "name", "enabled", "reporterName", "recipientEmails", "selectionType", "selectedThingIds",
                                "reportPeriod", "customDayCount", "customAnchorDate", "sendTime" }) {
        // The row name is built per member, e.g. "no sendTime".
        const QByteArray rowName = QByteArray("no ") + member;
        addProfileRows(rowName.constData(), member, QJsonValue::Undefined,
                       profile + member + "' is required but missing");
    }
    // reporterEmail belongs to the configuration, not to a profile.
    addProfileRows("unknown member", "reporterEmail", "home@example.com", profile + "reporterEmail' is not a known member");
    addProfileRows("literal optional prefix", "o:name", "Company car", profile + "o:name' is not a known member");

    // A date that does not exist in the calendar.
    addProfileRows("date: February 30", "customAnchorDate", "2026-02-30", profile + "customAnchorDate' must be a date");
    addProfileRows("date: month 13", "customAnchorDate", "2026-13-01", profile + "customAnchorDate' must be a date");
    // Day-first order and a date with a time are refused alike.
    addProfileRows("date: day first", "customAnchorDate", "01.02.2026", profile + "customAnchorDate' must be a date");
    addProfileRows("date: with a time", "customAnchorDate", "2026-01-05T00:00", profile + "customAnchorDate' must be a date");
    addProfileRows("time: hour 24", "sendTime", "24:00", profile + "sendTime' must be a time");
    addProfileRows("time: minute 60", "sendTime", "08:60", profile + "sendTime' must be a time");
    // The hour must have two digits.
    addProfileRows("time: one-digit hour", "sendTime", "8:30", profile + "sendTime' must be a time");
    addProfileRows("time: with am/pm", "sendTime", "08:30 pm", profile + "sendTime' must be a time");
    // 500000 characters of "8".
    addProfileRows("huge: 500 kB send time", "sendTime", QString(500000, '8'), profile + "sendTime' must be a time");
    addProfileRows("huge: 500 kB period", "reportPeriod", QString(500000, 'P'), "which is not a key of ReportPeriod");

    addProfileRows("day count negative", "customDayCount", -1, profile + "customDayCount' must be an unsigned integer of 32 bits");
    // 4294967296 is 2^32, one past the largest unsigned 32-bit value.
    addProfileRows("day count beyond 32 bits", "customDayCount", 4294967296.0,
                   profile + "customDayCount' must be an unsigned integer of 32 bits");
    addProfileRows("day count fractional", "customDayCount", 1.5, profile + "customDayCount' must be an unsigned integer of 32 bits");
    // 1e19 lies past 2^63 − 1, about 9.22e18; these timestamp members are absent from
    // clientProfile but accepted as known names.
    addProfileRows("last sent beyond 64 bits", "lastAutomaticSentTimestamp", 1e19,
                   profile + "lastAutomaticSentTimestamp' must be an integer of 64 bits");
    // -1e19 lies below -2^63.
    addProfileRows("next send below 64 bits", "nextAutomaticSendTimestamp", -1e19,
                   profile + "nextAutomaticSendTimestamp' must be an integer of 64 bits");
    addProfileRows("next send fractional", "nextAutomaticSendTimestamp", 0.5,
                   profile + "nextAutomaticSendTimestamp' must be an integer of 64 bits");

    addProfileRows("thing id no UUID", "selectedThingIds", QJsonArray { "car" }, profile + "selectedThingIds[0]' must be a UUID string");
    addProfileRows("thing id null", "selectedThingIds", QJsonArray { QJsonValue::Null },
                   profile + "selectedThingIds[0]' must be a UUID string");
    // A valid car id with one character appended.
    addProfileRows("thing id with a tail", "selectedThingIds", QJsonArray { carIdText(SessionFixture::carA) + "0" },
                   profile + "selectedThingIds[0]' must be a UUID string");
    // The bad entry is at index 20000, after 20000 valid ids.
    addProfileRows("huge: 20000 thing ids, the last one bad", "selectedThingIds",
                   longListEndingIn(carIdText(SessionFixture::carA), 20000, "car"),
                   profile + "selectedThingIds[20000]' must be a UUID string");

    // Well-formed, but against the profile rules: the manager's error keys.
    addProfileRows("blank name", "name", "   ", invalidProfile);
    addProfileRows("no recipients", "recipientEmails", QJsonArray(), invalidProfile);
    // The leading blank makes the address invalid.
    addProfileRows("recipient with a blank", "recipientEmails", QJsonArray { " fleet@example.com" }, invalidProfile);
    addProfileRows("empty send time", "sendTime", "", invalidProfile);
    // clientProfile selects no cars, so choosing the cars selection leaves it with none.
    addProfileRows("cars selected, none given", "selectionType", "ReportSelectionTypeCars", invalidProfile);
    // clientProfile selects all cars, so giving car ids contradicts it.
    addProfileRows("all selected, cars given", "selectedThingIds", QJsonArray { carIdText(SessionFixture::carA) }, invalidProfile);

    // A custom-days profile with an anchor date; its day count of 1 comes from clientProfile.
    QJsonObject customDays = with(clientProfile(), "reportPeriod", "ReportPeriodCustomDays");
    customDays = with(customDays, "customAnchorDate", "2026-01-01");
    // A cars profile whose selectedThingIds the rows below fill.
    QJsonObject cars = with(clientProfile(), "selectionType", "ReportSelectionTypeCars");
    // Like addProfileRows, but built from a given base profile.
    const auto ruleRow = [this](const char *name, const QJsonObject &base, const QString &member, const QJsonValue &value,
                                const QString &expected) {
        QTest::addRow("add: %s", name) << request("AddReportProfile", { { "reportProfile", with(base, member, value) } }) << expected;
        const QJsonObject updated = with(with(base, "reportProfileId", m_profileId), member, value);
        QTest::addRow("update: %s", name) << request("UpdateReportProfile", { { "reportProfile", updated } }) << expected;
    };
    // A count of 0 and one of 366 are both expected to be refused.
    ruleRow("custom period of 0 days", customDays, "customDayCount", 0, invalidProfile);
    ruleRow("custom period of 366 days", customDays, "customDayCount", 366, invalidProfile);
    ruleRow("custom period without anchor", customDays, "customAnchorDate", "", invalidProfile);
    const QString carA = carIdText(SessionFixture::carA);
    // The same id in upper case still counts as the same car.
    ruleRow("same car twice", cars, "selectedThingIds", QJsonArray { carA, carA.toUpper() }, invalidThingId);
    // QUuid() is the null UUID.
    ruleRow("null car", cars, "selectedThingIds", QJsonArray { QUuid().toString() }, invalidThingId);
}

void TestBadInput::reportProfile()
{
    verifyJsonRpcRefusal();
}

void TestBadInput::profileIdAndCars_data()
{
    addJsonRpcColumns();
    const QString notFound = QStringLiteral("ChargingSessionsErrorReportProfileNotFound");

    for (const char *method : { "RemoveReportProfile", "SendReportProfile" }) {
        // The method is captured by value, so each round's rows name their own method.
        const auto row = [method](const char *name, const QJsonObject &params, const QString &expected) {
            QTest::addRow("%s: %s", method, name) << request(method, params) << expected;
        };
        const auto id = [&row](const char *name, const QJsonValue &value, const QString &expected) {
            row(name, { { "reportProfileId", value } }, expected);
        };
        // The tails and the lone brace follow the stored profile's id: read
        // as that id, the request would remove or send it.
        row("no id", {}, "'params.reportProfileId' is required but missing");
        row("unknown member beside the id", { { "reportProfileId", m_profileId }, { "force", true } },
            "'params.force' is not a known member");
        id("id as number", 1, "'params.reportProfileId' must be a UUID string");
        id("id null", QJsonValue::Null, "'params.reportProfileId' must be a UUID string");
        id("id as list", QJsonArray { m_profileId }, "'params.reportProfileId' must be a UUID string");
        // An empty string is no UUID.
        id("empty id", "", "'params.reportProfileId' must be a UUID string");
        id("id no UUID", "profile-1", "'params.reportProfileId' must be a UUID string");
        id("id with a tail", m_profileId + "XYZ", "'params.reportProfileId' must be a UUID string");
        id("id in braces with a tail", "{" + m_profileId + "}x", "'params.reportProfileId' must be a UUID string");
        id("id with an opening brace only", "{" + m_profileId, "'params.reportProfileId' must be a UUID string");
        // The 32 hex digits without their dashes.
        id("id without dashes", QString(m_profileId).remove('-'), "'params.reportProfileId' must be a UUID string");
        id("huge: 500 kB id", QString(500000, 'a'), "'params.reportProfileId' must be a UUID string");
        // The null UUID is well-formed, so it passes the schema and is refused by the manager as
        // not found.
        id("null id", QUuid().toString(), notFound);
    }

    const auto cars = [](const char *name, const QJsonValue &value, const QString &expected) {
        // Every row sends SendReport with the given carThingIds value.
        QTest::addRow("SendReport: %s", name) << request("SendReport", { { "carThingIds", value } }) << expected;
    };
    cars("cars as text", carIdText(SessionFixture::carA), "'params.carThingIds' must be a list");
    cars("cars null", QJsonValue::Null, "'params.carThingIds' must be a list");
    cars("cars as object", QJsonObject { { "id", carIdText(SessionFixture::carA) } }, "'params.carThingIds' must be a list");
    cars("car as number", QJsonArray { 1 }, "'params.carThingIds[0]' must be a UUID string");
    cars("car null", QJsonArray { QJsonValue::Null }, "'params.carThingIds[0]' must be a UUID string");
    cars("empty car id", QJsonArray { "" }, "'params.carThingIds[0]' must be a UUID string");
    cars("car no UUID", QJsonArray { "car-1" }, "'params.carThingIds[0]' must be a UUID string");
    // A valid car id followed by a closing brace.
    cars("car with a tail", QJsonArray { carIdText(SessionFixture::carA) + "}" }, "'params.carThingIds[0]' must be a UUID string");
    cars("huge: 20000 cars, the last one bad", longListEndingIn(carIdText(SessionFixture::carA), 20000, 5),
         "'params.carThingIds[20000]' must be a UUID string");
    // carThingIds is not given, yet the row expects the unknown-member text.
    QTest::newRow("SendReport: unknown member") << request("SendReport", { { "cars", QJsonArray() } })
                                                << "'params.cars' is not a known member";
}

void TestBadInput::profileIdAndCars()
{
    verifyJsonRpcRefusal();
}

void TestBadInput::getSessions_data()
{
    QTest::addColumn<QVariantList>("arguments");
    QTest::addColumn<QString>("errorName");
    // A part of the error message.
    QTest::addColumn<QString>("expected");

    // QDBusError::errorString gives the D-Bus error name for the type, e.g.
    // "org.freedesktop.DBus.Error.UnknownMethod".
    const QString unknownMethod = QDBusError::errorString(QDBusError::UnknownMethod);
    const QString invalidArgs = QDBusError::errorString(QDBusError::InvalidArgs);
    const QString failed = QDBusError::errorString(QDBusError::Failed);
    const QString carA = carIdText(SessionFixture::carA);
    const QString noSuchMethod = QStringLiteral("No such method 'GetSessions'");
    // The largest qint64.
    const qint64 far = std::numeric_limits<qint64>::max();

    // Wrong types and counts never reach the object: the bus layer knows no such signature.
    QTest::newRow("no arguments") << QVariantList() << unknownMethod << noSuchMethod;
    QTest::newRow("one car as a string") << getSessionsArguments(carA) << unknownMethod << noSuchMethod;
    QTest::newRow("cars as integers") << getSessionsArguments(QVariant::fromValue(QList<int> { 1, 2 })) << unknownMethod
                                      << noSuchMethod;
    // Plain ints give 32-bit timestamps instead of the 64-bit ones the method takes.
    QTest::newRow("timestamps of 32 bits") << QVariantList { QStringList(), 0, 0, QString(), QString(), QString() }
                                           << unknownMethod << noSuchMethod;
    QTest::newRow("timestamps as doubles") << QVariantList { QStringList(), 1.5, 2.5, QString(), QString(), QString() }
                                           << unknownMethod << noSuchMethod;
    QTest::newRow("timestamps as text") << QVariantList { QStringList(), "0", "0", QString(), QString(), QString() }
                                        << unknownMethod << noSuchMethod;
    QTest::newRow("user name as number") << QVariantList { QStringList(), qint64(0), qint64(0), 7, QString(), QString() }
                                         << unknownMethod << noSuchMethod;
    // A seventh string after the six expected arguments.
    QTest::newRow("seven arguments") << getSessionsArguments(QStringList()) + QVariantList { QString() } << unknownMethod
                                     << noSuchMethod;
    QTest::newRow("strings first") << QVariantList { QString(), QString(), QString(), QStringList(), qint64(0), qint64(0) }
                                   << unknownMethod << noSuchMethod;
    // A map instead of a list of car id strings.
    QTest::newRow("cars as a map") << getSessionsArguments(QVariantMap { { "car", carA } }) << unknownMethod << noSuchMethod;
    QVariant nested = carA;
    // Thirty layers of QDBusVariant around one car id string.
    for (int i = 0; i < 30; ++i)
        nested = QVariant::fromValue(QDBusVariant(nested));
    QTest::newRow("nesting: 30 variants for the cars") << getSessionsArguments(nested) << unknownMethod << noSuchMethod;

    // Car ids that are no car: read as "no car filter" they would hand out every car's sessions.
    const auto car = [&invalidArgs](const char *name, const QString &id) {
        // Each row sends one bad id in the car list with zero timestamps and empty strings.
        QTest::addRow("car id: %s", name) << getSessionsArguments(QStringList { id }) << invalidArgs
                                          << QStringLiteral("Invalid car thing ID");
    };
    car("empty", QString());
    car("no UUID", QStringLiteral("car-1"));
    // Here the null UUID is refused as an invalid id, unlike the JSON-RPC profile id rows where it
    // is reported as not found.
    car("null UUID", QUuid().toString());
    car("with a tail", carA + QStringLiteral("XYZ"));
    car("in braces with a tail", QStringLiteral("{%1}x").arg(carA));
    car("opening brace only", QStringLiteral("{") + carA);
    car("without dashes", QString(carA).remove('-'));
    // The id's first character replaced by a lone high surrogate.
    car("unpaired surrogate", QString(QChar(0xd800)) + carA.mid(1));
    // 1 << 20 is 1048576 characters of "c".
    car("huge: 1 MB", QString(1 << 20, 'c'));
    // 100000 valid ids, then "car-1" at the end; the expected message quotes that last one.
    QStringList manyCars(100000, carA);
    manyCars.append(QStringLiteral("car-1"));
    QTest::newRow("huge: 100000 cars, the last one bad") << getSessionsArguments(manyCars) << invalidArgs
                                                          << QStringLiteral("Invalid car thing ID: \"car-1\"");

    // Start 20 after end 10 comes back as a failure, not as invalid arguments.
    QTest::newRow("start after end") << getSessionsArguments(QStringList(), 20, 10) << failed << "Invalid timerange";
    QTest::newRow("start at the end of time, end before") << getSessionsArguments(QStringList(), far, 10) << failed
                                                          << "Invalid timerange";
    // With the largest qint64 as start and end 0, the row expects the out-of-range error rather
    // than the time-range one of the previous row.
    QTest::newRow("start beyond any date") << getSessionsArguments(QStringList(), far, 0) << invalidArgs
                                           << "Timestamp out of range";
    QTest::newRow("end beyond any date") << getSessionsArguments(QStringList(), 10, far) << invalidArgs
                                         << "Timestamp out of range";
}

void TestBadInput::getSessions()
{
    QFETCH(QVariantList, arguments);
    QFETCH(QString, errorName);
    QFETCH(QString, expected);
    ++m_requests;

    const QDBusMessage reply = callGetSessions(arguments);
    // A wait that timed out returns a default QDBusMessage, which is no error message and fails
    // here with its type printed.
    QVERIFY2(reply.type() == QDBusMessage::ErrorMessage,
             qPrintable(QStringLiteral("got %1 with %2 arguments").arg(reply.type()).arg(reply.arguments().count())));
    QCOMPARE(reply.errorName(), errorName);
    QVERIFY2(reply.errorMessage().contains(expected), qPrintable(reply.errorMessage().left(2000)));
    // Refused D-Bus calls must leave the stored state unchanged too.
    QVERIFY(snapshot() == m_before);
    ++m_refused;
}

QDBusMessage TestBadInput::callGetSessions(const QVariantList &arguments)
{
    // The bus names come from the plugin's own header, so test and service agree on them.
    QDBusMessage call = QDBusMessage::createMethodCall(QLatin1String(ChargingSessionsDBusNames::serviceName),
                                                       QLatin1String(ChargingSessionsDBusNames::objectPath),
                                                       QLatin1String(ChargingSessionsDBusNames::interfaceName),
                                                       QStringLiteral("GetSessions"));
    call.setArguments(arguments);
    // The service lives in this thread: wait without blocking its event loop.
    const QDBusPendingCall pending = m_remote.asyncCall(call, replyTimeoutMs);
    // The wait runs 5 s past the call's own timeout, so the bus reports a timeout before the test
    // gives up.
    if (!QTest::qWaitFor([&pending] { return pending.isFinished(); }, replyTimeoutMs + 5000))
        return QDBusMessage();
    return pending.reply();
}

// Runs with a QCoreApplication; no GUI is needed.
QTEST_GUILESS_MAIN(TestBadInput)
#include "testbadinput.moc"
