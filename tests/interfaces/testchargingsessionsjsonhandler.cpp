// The "ChargingSessions" JSON-RPC namespace as a client sees it: the host
// server runs in-process with the plugin loaded from the build tree, talks over
// the mock transport, and mails reports to an in-process mail API stand-in
// that a private mailapi.conf points the plugin at.

#include <jsonrpcserver.h>
#include <jsonreply.h>
#include <mailapiserver.h>
#include <mocktcpserver.h>
#include <privatesystembus.h>
#include <zenqocore.h>
#include <zenqosettings.h>
#include <zenqotestbase.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

const QString mailDomain = QStringLiteral("reports.example");
const QString mailCredential = QStringLiteral("api:json-handler-test-key");

// Value of chargingSessionsError in a successful reply; verifyError compares errorField against
// it.
const QString noError = QStringLiteral("ChargingSessionsErrorNoError");
const QString errorField = QStringLiteral("chargingSessionsError");

// A complete configuration: configurationRoundTrip checks that GetConfiguration returns exactly
// these three members once it is set, and the later sending tests need it stored so they don't
// fail as incomplete.
QVariantMap validConfiguration()
{
    return { { "reporterName", "Home office" }, { "reporterEmail", "home@example.com" },
             { "recipientEmails", QVariantList { "fleet@example.com", "tax@example.org" } } };
}

// A profile as a client sends it: without the server-owned members.
QVariantMap clientProfile()
{
    // badProfilesNeverReachTheManager changes or removes one member of this per row, so every
    // other member must stay valid for the row's error to be the only one.
    return { { "name", "Company car" }, { "enabled", true }, { "reporterName", "Fleet office" },
             { "recipientEmails", QStringList { "fleet@example.com" } }, { "selectionType", "ReportSelectionTypeAll" },
             { "selectedThingIds", QVariantList() }, { "reportPeriod", "ReportPeriodMonthly" },
             { "customDayCount", 1 }, { "customAnchorDate", "" }, { "sendTime", "08:30" } };
}

// Renders a reply as one line of JSON for failure messages.
QString compact(const QVariant &value)
{
    return QString::fromUtf8(QJsonDocument::fromVariant(value).toJson(QJsonDocument::Compact));
}

// Yields an empty map when the response or its "params" member is missing, so lookups on it then
// compare as mismatches.
QVariantMap paramsOf(const QVariant &response)
{
    return response.toMap().value("params").toMap();
}

}

// QtTest runs the private slots in declaration order against one shared server, so state carries
// over. The configuration set in configurationRoundTrip is still stored for the sending tests, and
// each test that adds a profile removes it again so later ones start with no profiles.
class TestChargingSessionsJsonHandler : public zenqoserver::ZenqoTestBase
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void pluginPublishesTheNamespace();
    void namespaceSchema_data();
    void namespaceSchema();
    void namespaceTypesAndNotifications();
    // Runs while the configuration is still the fresh, incomplete one.
    void sendingAnswersAtOnceWhenAlreadyFinished_data();
    void sendingAnswersAtOnceWhenAlreadyFinished();
    void configurationRoundTrip();
    void reportProfileLifecycle();
    void badProfilesNeverReachTheManager_data();
    void badProfilesNeverReachTheManager();
    void sendingAnswersWhenTheMailHasGone();
    void failedMailIsReportedAsError();

private:
    // Goes through the mock transport like a client, prefixing the namespace, and returns the
    // whole response including status and params.
    QVariant call(const QString &method, const QVariantMap &params = QVariantMap());
    // Calls the registered handler directly, skipping the transport, so a test can see whether the
    // reply is synchronous or still open. Returns null when no "ChargingSessions" handler is
    // registered; the caller deletes the reply.
    JsonReply *callHandler(const QString &method, const QVariantMap &params = QVariantMap());
    QVariantList reportProfiles();
    QVariant addProfile();
    // Looks the notification up among the output captured by m_outgoing since init; tests take an
    // empty map to mean it was not sent.
    QVariantMap notificationParams(const QString &name);
    bool writeMailApiConfiguration();

    PrivateSystemBus m_bus;
    // Spool directory for MailApiServer; QTemporaryDir removes it when the test object is
    // destroyed.
    QTemporaryDir m_spool;
    std::unique_ptr<MailApiServer> m_mailApi;
    std::unique_ptr<QSignalSpy> m_mails;
    // Recreated in init so each test sees only transport output produced during that test.
    std::unique_ptr<QSignalSpy> m_outgoing;
};

void TestChargingSessionsJsonHandler::initTestCase()
{
    // The bus starts first, then the mail server, whose base URL must be known before mailapi.conf
    // is written. Settings are wiped and the file written before ZenqoTestBase::initTestCase
    // brings the server up.
    QVERIFY2(m_bus.start(), qPrintable(m_bus.errorString()));
    m_mailApi = std::make_unique<MailApiServer>(mailDomain, mailCredential, m_spool.path());
    QVERIFY2(m_mailApi->listen(), qPrintable(m_mailApi->errorString()));
    m_mails = std::make_unique<QSignalSpy>(m_mailApi.get(), &MailApiServer::messageSpooled);

    // Dropping both directories removes configuration and profiles left by an earlier run, so the
    // first tests see a fresh, incomplete configuration and no profiles.
    QDir(ZenqoSettings::settingsPath()).removeRecursively();
    QDir(ZenqoSettings::storagePath()).removeRecursively();
    QVERIFY(writeMailApiConfiguration());
    // Set before the base initTestCase so the plugin directory from the build tree is among the
    // paths searched when the server loads plugins.
    qputenv("ZENQO_ENERGY_PLUGINS_EXTRA_PATH", ZENQO_CHARGINGSESSIONS_PLUGIN_DIR);

    // Turns off debug and info logging for every category.
    ZenqoTestBase::initTestCase(QStringLiteral("*.debug=false\n*.info=false"));
    // Without this the client gets no ChargingSessions notifications, and notificationParams would
    // find none.
    enableNotifications({ QStringLiteral("ChargingSessions") });
}

void TestChargingSessionsJsonHandler::cleanupTestCase()
{
    ZenqoTestBase::cleanupTestCase();
}

void TestChargingSessionsJsonHandler::init()
{
    // A new spy per test, so notifications from earlier tests can neither satisfy nor spoil
    // notificationParams.
    m_outgoing = std::make_unique<QSignalSpy>(m_mockTcpServer, &zenqoserver::MockTcpServer::outgoingData);
    m_mails->clear();
    // Resets the failure status that failedMailIsReportedAsError sets, so it never outlives that
    // test.
    m_mailApi->setFailureStatus(0);
}

bool TestChargingSessionsJsonHandler::writeMailApiConfiguration()
{
    // settingsPath was removed in initTestCase, so it has to be recreated before the file can be
    // written.
    if (!QDir().mkpath(ZenqoSettings::settingsPath()))
        return false;
    const QString path = QDir(ZenqoSettings::settingsPath()).filePath(QStringLiteral("mailapi.conf"));
    {
        // QSettings writes its changes out when it is destroyed at the latest, so the inner scope
        // makes sure the file exists with its content before its permissions are set below.
        QSettings settings(path, QSettings::IniFormat);
        settings.setValue("baseUrl", m_mailApi->baseUrl().toString());
        settings.setValue("domain", mailDomain);
        settings.setValue("sender", QStringLiteral("reports@") + mailDomain);
        settings.setValue("credential", mailCredential);
    }
    // The plugin trusts the file only when nobody else can read it.
    return QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

QVariant TestChargingSessionsJsonHandler::call(const QString &method, const QVariantMap &params)
{
    return injectAndWait(QStringLiteral("ChargingSessions.") + method, params);
}

JsonReply *TestChargingSessionsJsonHandler::callHandler(const QString &method, const QVariantMap &params)
{
    JsonHandler *handler = m_core->jsonRpcServer()->handler(QStringLiteral("ChargingSessions"));
    return handler ? handler->callMethod(method, params) : nullptr;
}

QVariantList TestChargingSessionsJsonHandler::reportProfiles()
{
    // Empty list when the reply has no reportProfiles member.
    return paramsOf(call("GetReportProfiles")).value("reportProfiles").toList();
}

QVariant TestChargingSessionsJsonHandler::addProfile()
{
    // Sends clientProfile() each time, so every call adds another profile named "Company car".
    return call("AddReportProfile", { { "reportProfile", clientProfile() } });
}

QVariantMap TestChargingSessionsJsonHandler::notificationParams(const QString &name)
{
    const QVariant notification = checkNotification(*m_outgoing, QStringLiteral("ChargingSessions.") + name);
    return notification.toMap().value("params").toMap();
}

void TestChargingSessionsJsonHandler::pluginPublishesTheNamespace()
{
    // JSONRPC.Hello lists the loaded experiences; the plugin must announce its namespace with
    // version "0.2".
    const QVariant hello = injectAndWait(QStringLiteral("JSONRPC.Hello"));
    const QVariantList experiences = paramsOf(hello).value("experiences").toList();
    QVERIFY2(experiences.contains(QVariantMap { { "name", "ChargingSessions" }, { "version", "0.2" } }),
             qPrintable(compact(hello)));

    // The entry object also brought up the sessions service on the bus.
    QDBusConnection bus = QDBusConnection::systemBus();
    QVERIFY(bus.isConnected());
    // QTRY_VERIFY retries while the event loop runs, because the service may register after Hello
    // has been answered.
    QTRY_VERIFY(bus.interface()->isServiceRegistered(QStringLiteral("io.zenqo.energy.chargingsessions")).value());
}

void TestChargingSessionsJsonHandler::namespaceSchema_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("description");
    QTest::addColumn<QVariantMap>("params");
    QTest::addColumn<QVariantMap>("returns");
    QTest::addColumn<QString>("scope");

    // "$ref:" names a type from the introspection, and an "o:" prefix marks an optional member,
    // like the reportProfile that a refused add or update leaves out.
    const QString error = QStringLiteral("$ref:ChargingSessionsError");
    const QVariantMap errorOnly { { "chargingSessionsError", error } };
    const QVariantMap errorAndProfile { { "chargingSessionsError", error }, { "o:reportProfile", "$ref:ReportProfile" } };
    const QVariantMap profileId { { "reportProfileId", "Uuid" } };
    const QVariantMap configuration { { "configuration", "$ref:ChargingSessionsConfiguration" } };
    // SendReport and the configuration methods need no permission scope; the profile methods need
    // admin.
    const QString none = QStringLiteral("PermissionScopeNone");
    const QString admin = QStringLiteral("PermissionScopeAdmin");

    QTest::newRow("SendReport") << "SendReport"
            << "Generate a report of all charging sessions and send them to the configured email."
            << QVariantMap { { "o:carThingIds", QVariantList { "Uuid" } } } << errorOnly << none;
    QTest::newRow("GetConfiguration") << "GetConfiguration" << "Get configuration for charging sessions."
            << QVariantMap() << configuration << none;
    QTest::newRow("SetConfiguration") << "SetConfiguration" << "Set configuration for charging sessions."
            << configuration << errorOnly << none;
    QTest::newRow("GetReportProfiles") << "GetReportProfiles" << "Get all charging session report profiles."
            << QVariantMap() << QVariantMap { { "reportProfiles", "$ref:ReportProfiles" } } << admin;
    QTest::newRow("AddReportProfile") << "AddReportProfile"
            << "Add a report profile. The server assigns reportProfileId and lastAutomaticSentTimestamp."
            << QVariantMap { { "reportProfile", "$ref:ReportProfile" } } << errorAndProfile << admin;
    QTest::newRow("UpdateReportProfile") << "UpdateReportProfile" << "Update a report profile. Server-owned state is preserved."
            << QVariantMap { { "reportProfile", "$ref:ReportProfile" } } << errorAndProfile << admin;
    QTest::newRow("RemoveReportProfile") << "RemoveReportProfile" << "Remove a report profile."
            << profileId << errorOnly << admin;
    QTest::newRow("SendReportProfile") << "SendReportProfile"
            << "Send an intermediate report for the current period without changing automatic scheduling state."
            << profileId << errorOnly << admin;
}

void TestChargingSessionsJsonHandler::namespaceSchema()
{
    QFETCH(QString, method);
    QFETCH(QString, description);
    QFETCH(QVariantMap, params);
    QFETCH(QVariantMap, returns);
    QFETCH(QString, scope);

    const QVariantMap api = paramsOf(injectAndWait(QStringLiteral("JSONRPC.Introspect")));
    const QVariantMap entry = api.value("methods").toMap().value(QStringLiteral("ChargingSessions.") + method).toMap();
    // Descriptions, params, returns and scope are compared exactly, so changed wording fails too.
    QCOMPARE(entry.value("description").toString(), description);
    QCOMPARE(entry.value("params").toMap(), params);
    QCOMPARE(entry.value("returns").toMap(), returns);
    QCOMPARE(entry.value("permissionScope").toString(), scope);
}

void TestChargingSessionsJsonHandler::namespaceTypesAndNotifications()
{
    const QVariantMap api = paramsOf(injectAndWait(QStringLiteral("JSONRPC.Introspect")));
    const QVariantMap notifications = api.value("notifications").toMap();
    QCOMPARE(notifications.value("ChargingSessions.ReportProfileAdded").toMap().value("params").toMap(),
             QVariantMap({ { "reportProfileId", "Uuid" } }));
    QCOMPARE(notifications.value("ChargingSessions.ConfigurationChanged").toMap().value("description").toString(),
             QStringLiteral("Emitted whenever the configuration changes."));
    const QVariantMap enums = api.value("types").toMap().value("enums").toMap();
    QCOMPARE(enums.value("ReportSelectionType").toStringList(),
             QStringList({ "ReportSelectionTypeAll", "ReportSelectionTypeChargers", "ReportSelectionTypeCars" }));
    // Index 8 of the enum's key list; value() returns an empty string when the list is shorter,
    // which fails the comparison.
    QCOMPARE(enums.value("ChargingSessionsError").toStringList().value(8), QStringLiteral("ChargingSessionsErrorInvalidThingId"));
    const QVariantMap profile = api.value("types").toMap().value("objects").toMap().value("ReportProfile").toMap();
    QCOMPARE(profile.value("customDayCount").toString(), QStringLiteral("Uint"));
    // Both server-assigned members are optional in the type, which lets a client send a profile
    // without them.
    QVERIFY(profile.contains("o:reportProfileId") && profile.contains("o:lastAutomaticSentTimestamp"));
}

void TestChargingSessionsJsonHandler::sendingAnswersAtOnceWhenAlreadyFinished_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QVariantMap>("params");
    QTest::addColumn<QString>("expectedError");

    // Both errors can be decided without waiting on a mail, so the handler should answer them at
    // once.
    QTest::newRow("report, configuration incomplete") << "SendReport" << QVariantMap()
            << "ChargingSessionsErrorConfigurationIncomplete";
    QTest::newRow("unknown profile") << "SendReportProfile"
            << QVariantMap { { "reportProfileId", QUuid::createUuid().toString() } }
            << "ChargingSessionsErrorReportProfileNotFound";
}

void TestChargingSessionsJsonHandler::sendingAnswersAtOnceWhenAlreadyFinished()
{
    QFETCH(QString, method);
    QFETCH(QVariantMap, params);
    QFETCH(QString, expectedError);

    JsonReply *reply = callHandler(method, params);
    QVERIFY(reply);
    // TypeSync means the reply already holds its data when callHandler returns.
    QCOMPARE(reply->type(), JsonReply::TypeSync);
    QCOMPARE(reply->data().value(errorField).toString(), expectedError);
    // The caller owns replies from callMethod.
    delete reply;

    // The same call over the transport must give the same error, and neither path may spool a
    // mail.
    verifyError(call(method, params), errorField, expectedError);
    QCOMPARE(m_mails->count(), 0);
}

void TestChargingSessionsJsonHandler::configurationRoundTrip()
{
    const QVariantMap fresh = paramsOf(call("GetConfiguration")).value("configuration").toMap();
    // QVariantMap keeps its keys sorted, so this is alphabetical order; even a fresh configuration
    // already has all three members.
    QCOMPARE(fresh.keys(), QStringList({ "recipientEmails", "reporterEmail", "reporterName" }));

    QVariantMap invalid = validConfiguration();
    // One bad address among good ones is enough to refuse the whole configuration.
    invalid.insert("recipientEmails", QStringList { "fleet@example.com", "not an address" });
    verifyError(call("SetConfiguration", { { "configuration", invalid } }), errorField,
                "ChargingSessionsErrorInvalidEmail");
    // A refused configuration must not be announced.
    QVERIFY(notificationParams("ConfigurationChanged").isEmpty());

    verifyError(call("SetConfiguration", { { "configuration", validConfiguration() } }), errorField, noError);
    // The notification carries the complete stored configuration.
    QCOMPARE(notificationParams("ConfigurationChanged").value("configuration").toMap(), validConfiguration());
    QCOMPARE(paramsOf(call("GetConfiguration")).value("configuration").toMap(), validConfiguration());
}

void TestChargingSessionsJsonHandler::reportProfileLifecycle()
{
    const QVariant response = addProfile();
    verifyError(response, errorField, noError);
    const QVariantMap added = paramsOf(response).value("reportProfile").toMap();
    const QString id = added.value("reportProfileId").toString();
    QVERIFY(!QUuid::fromString(id).isNull());
    QCOMPARE(added.value("name").toString(), QStringLiteral("Company car"));
    QVERIFY(added.contains("lastAutomaticSentTimestamp") && added.contains("nextAutomaticSendTimestamp"));
    // A new profile has never been sent automatically, so last is 0, while next already holds a
    // positive scheduled time.
    QCOMPARE(added.value("lastAutomaticSentTimestamp").toLongLong(), 0);
    QVERIFY(added.value("nextAutomaticSendTimestamp").toLongLong() > 0);
    // reporterEmail belongs to the configuration; a profile carries only its own reporterName.
    QVERIFY(!added.contains("reporterEmail"));
    QCOMPARE(notificationParams("ReportProfileAdded"), QVariantMap({ { "reportProfileId", id } }));
    // The list holds exactly the added profile, equal member by member to the add reply.
    QCOMPARE(reportProfiles(), QVariantList({ added }));

    // Client-sent timestamps are the server's to set.
    QVariantMap changed = added;
    changed.insert("name", "Company van");
    // Both timestamps are ignored: last stays 0 and next keeps the value from the add rather than
    // 42.
    changed.insert("lastAutomaticSentTimestamp", 1767225600);
    changed.insert("nextAutomaticSendTimestamp", 42);
    const QVariant updated = call("UpdateReportProfile", { { "reportProfile", changed } });
    verifyError(updated, errorField, noError);
    const QVariantMap stored = paramsOf(updated).value("reportProfile").toMap();
    QCOMPARE(stored.value("name").toString(), QStringLiteral("Company van"));
    QCOMPARE(stored.value("lastAutomaticSentTimestamp").toLongLong(), 0);
    QCOMPARE(stored.value("nextAutomaticSendTimestamp"), added.value("nextAutomaticSendTimestamp"));
    QCOMPARE(notificationParams("ReportProfileChanged"), QVariantMap({ { "reportProfileId", id } }));

    QVariantMap broken = changed;
    // An empty recipient list makes the profile invalid, and the refusal carries no reportProfile.
    broken.insert("recipientEmails", QStringList());
    const QVariant refused = call("UpdateReportProfile", { { "reportProfile", broken } });
    verifyError(refused, errorField, "ChargingSessionsErrorInvalidReportProfile");
    QVERIFY(!paramsOf(refused).contains("reportProfile"));

    QVariantMap unknown = changed;
    // A well-formed id that was never added gives NotFound; the empty list at the end shows it did
    // not create a profile either.
    unknown.insert("reportProfileId", QUuid::createUuid().toString(QUuid::WithoutBraces));
    verifyError(call("UpdateReportProfile", { { "reportProfile", unknown } }), errorField,
                "ChargingSessionsErrorReportProfileNotFound");

    verifyError(call("RemoveReportProfile", { { "reportProfileId", id } }), errorField, noError);
    QCOMPARE(notificationParams("ReportProfileRemoved"), QVariantMap({ { "reportProfileId", id } }));
    // Removing the same id twice: the second call finds nothing.
    verifyError(call("RemoveReportProfile", { { "reportProfileId", id } }), errorField,
                "ChargingSessionsErrorReportProfileNotFound");
    // Leaves the list empty, which badProfilesNeverReachTheManager expects.
    QCOMPARE(reportProfiles(), QVariantList());
}

void TestChargingSessionsJsonHandler::badProfilesNeverReachTheManager_data()
{
    QTest::addColumn<QString>("member");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("expectedError");

    // expectedError is matched as a substring, so rows ending in "must be" only check which member
    // was rejected.
    QTest::newRow("day count as text") << "customDayCount" << QVariant("7") << "'params.reportProfile.customDayCount' must be";
    // 4294967297 is 2^32 + 1, just above the largest unsigned 32-bit value 4294967295.
    QTest::newRow("day count beyond 32 bits") << "customDayCount" << QVariant(4294967297.0)
            << "'params.reportProfile.customDayCount' must be an unsigned integer of 32 bits";
    QTest::newRow("negative day count") << "customDayCount" << QVariant(-1) << "'params.reportProfile.customDayCount' must be";
    QTest::newRow("unknown period") << "reportPeriod" << QVariant("ReportPeriodYearly")
            << "\"ReportPeriodYearly\", which is not a key of ReportPeriod";
    QTest::newRow("selection as number") << "selectionType" << QVariant(2)
            << "'params.reportProfile.selectionType' must be a key name of ReportSelectionType";
    QTest::newRow("enabled as text") << "enabled" << QVariant("yes") << "'params.reportProfile.enabled' must be true or false";
    QTest::newRow("bad thing id") << "selectedThingIds" << QVariant(QVariantList { "car" })
            << "'params.reportProfile.selectedThingIds[0]' must be a UUID string";
    QTest::newRow("bad send time") << "sendTime" << QVariant("25:00") << "'params.reportProfile.sendTime' must be a time";
    // "o:" is only a schema marker; a client that sends it as part of the key gets an
    // unknown-member error.
    QTest::newRow("literal optional prefix") << "o:reportProfileId" << QVariant("not a uuid")
            << "'params.reportProfile.o:reportProfileId' is not a known member";
    // An invalid QVariant tells the test to remove the member instead of setting it.
    QTest::newRow("missing name") << "name" << QVariant() << "'params.reportProfile.name' is required but missing";
}

void TestChargingSessionsJsonHandler::badProfilesNeverReachTheManager()
{
    QFETCH(QString, member);
    QFETCH(QVariant, value);
    QFETCH(QString, expectedError);

    QVariantMap profile = clientProfile();
    // Only the row's member differs from clientProfile().
    if (value.isValid())
        profile.insert(member, value);
    else
        profile.remove(member);

    // Both methods take the same ReportProfile type, so each must refuse the profile with the same
    // message.
    for (const QString &method : { QStringLiteral("AddReportProfile"), QStringLiteral("UpdateReportProfile") }) {
        const QVariantMap response = call(method, { { "reportProfile", profile } }).toMap();
        // Status "error" with a message, instead of a chargingSessionsError value, shows the call
        // was refused while its parameters were checked.
        QCOMPARE(response.value("status").toString(), QStringLiteral("error"));
        QVERIFY2(response.value("error").toString().contains(expectedError), qPrintable(compact(response)));
    }
    // Nothing was announced or stored for either method.
    QVERIFY(notificationParams("ReportProfileAdded").isEmpty());
    QVERIFY(notificationParams("ReportProfileChanged").isEmpty());
    QCOMPARE(reportProfiles(), QVariantList());
}

void TestChargingSessionsJsonHandler::sendingAnswersWhenTheMailHasGone()
{
    verifyError(call("SetConfiguration", { { "configuration", validConfiguration() } }), errorField, noError);
    const QVariant added = addProfile();
    verifyError(added, errorField, noError);
    const QString profileId = paramsOf(added).value("reportProfile").toMap().value("reportProfileId").toString();

    // An unknown car id is refused synchronously, and no mail is spooled for it, as the count of
    // one below shows.
    JsonReply *unknownCar = callHandler("SendReport", { { "carThingIds", QStringList { QUuid::createUuid().toString() } } });
    QVERIFY(unknownCar);
    QCOMPARE(unknownCar->type(), JsonReply::TypeSync);
    QCOMPARE(unknownCar->data().value(errorField).toString(), QStringLiteral("ChargingSessionsErrorUnknownCarThingId"));
    delete unknownCar;

    // The handler hands out an open reply and fills it when the mail is out.
    JsonReply *reply = callHandler("SendReport");
    QVERIFY(reply);
    QCOMPARE(reply->type(), JsonReply::TypeAsync);
    QVERIFY(!reply->isFinished());
    QSignalSpy finished(reply, &JsonReply::finished);
    // Waits up to 10000 ms for finished.
    QVERIFY(finished.wait(10000));
    // On success the data holds nothing but the error member.
    QCOMPARE(reply->data(), QVariantMap({ { errorField, noError } }));
    QCOMPARE(m_mails->count(), 1);
    delete reply;

    // Over the transport the answer only comes once the mail is spooled.
    verifyError(call("SendReport", { { "carThingIds", QVariantList() } }), errorField, noError);
    QCOMPARE(m_mails->count(), 2);
    // Sending a profile's report spools a third mail.
    verifyError(call("SendReportProfile", { { "reportProfileId", profileId } }), errorField, noError);
    QCOMPARE(m_mails->count(), 3);

    // Removes the profile so later tests start without one.
    verifyError(call("RemoveReportProfile", { { "reportProfileId", profileId } }), errorField, noError);
}

void TestChargingSessionsJsonHandler::failedMailIsReportedAsError()
{
    m_mailApi->setFailureStatus(500);
    // Relies on the valid configuration stored by earlier tests; without it the error would be
    // ConfigurationIncomplete, as in sendingAnswersAtOnceWhenAlreadyFinished.
    verifyError(call("SendReport"), errorField, "ChargingSessionsErrorSendEmailFailed");
    QCOMPARE(m_mails->count(), 0);
}

QTEST_GUILESS_MAIN(TestChargingSessionsJsonHandler)
#include "testchargingsessionsjsonhandler.moc"
