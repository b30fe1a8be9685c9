/*
 * Tests EnergyManagerDbusClient against an EnergyManagerProcess on the private bus that
 * TrackingTestHost starts once. Each test gets a fresh, unstarted process in init() that cleanup()
 * destroys; prepareServiceState() runs it once to leave one stored configuration and one stored
 * state. The client keeps its own copies of the service's configuration and state lists and emits
 * per-entry added, changed and removed signals, plus a whole-list update for each change. It
 * reports failed fetches through errorOccurred and empties or refetches both lists as the service
 * leaves or rejoins the bus. Waits use QTRY_COMPARE because changes reach the client
 * asynchronously over the bus.
 */
#include "trackingtesthost.h"

#include <energymanagerdbusclient.h>

#include <QTest>

#include <memory>

namespace {

// One entry in the shape the service's Set methods take: an evChargerId and an integer value.
QVariantMap entry(const QString &evChargerId, int value)
{
    return {{QStringLiteral("evChargerId"), evChargerId}, {QStringLiteral("value"), value}};
}

// Ids in list order, so comparisons check order as well as content.
QStringList evChargerIds(const QVariantList &entries)
{
    QStringList ids;
    for (const QVariant &entry : entries)
        ids.append(entry.toMap().value(QStringLiteral("evChargerId")).toString());
    return ids;
}

}

// The energy manager client against the stand-in service on a private bus.
class TestEnergyManagerDbusClient : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void serviceRegisteredAfterClient();
    void remoteChangesAreMirrored_data();
    void remoteChangesAreMirrored();
    void failingChargingStatesKeepLists();
    void unregistrationEmptiesConfigurationsThenStates();

private:
    // Leaves one configuration and one state in the service's state file, so
    // the next start of the service offers them at once.
    bool prepareServiceState();

    TrackingTestHost m_host;
    std::unique_ptr<EnergyManagerProcess> m_service;
};

void TestEnergyManagerDbusClient::initTestCase()
{
    QCoreApplication::setOrganizationName(QStringLiteral("zenqo-test"));
    QString error;
    QVERIFY2(m_host.startBus(&error), qPrintable(error));
}

void TestEnergyManagerDbusClient::init()
{
    m_service = std::make_unique<EnergyManagerProcess>();
}

void TestEnergyManagerDbusClient::cleanup()
{
    m_service.reset();
}

bool TestEnergyManagerDbusClient::prepareServiceState()
{
    if (!m_service->start())
        return false;
    // Both calls must get a normal reply rather than an error; if the first fails, && skips the
    // second.
    const bool stored = TrackingTestHost::callEnergyManager(QStringLiteral("SetChargingConfiguration"), {entry(QStringLiteral("charger-a"), 1)}).type() == QDBusMessage::ReplyMessage
            && TrackingTestHost::callEnergyManager(QStringLiteral("SetChargingState"), {entry(QStringLiteral("charger-a"), 2)}).type() == QDBusMessage::ReplyMessage;
    // stop() is evaluated first, so it runs whatever the calls returned and the service is not
    // left running; a failed stop also fails the preparation.
    return m_service->stop() && stored;
}

void TestEnergyManagerDbusClient::serviceRegisteredAfterClient()
{
    QVERIFY2(prepareServiceState(), qPrintable(m_service->errorString()));

    // Created while the service is off the bus, so it starts with empty lists and must fetch them
    // when the service registers.
    EnergyManagerDbusClient client;
    QSignalSpy errors(&client, &EnergyManagerDbusClient::errorOccurred);
    QSignalSpy configurationsUpdated(&client, &EnergyManagerDbusClient::chargingConfigurationsUpdated);
    QSignalSpy statesUpdated(&client, &EnergyManagerDbusClient::chargingStatesUpdated);
    QVERIFY(client.chargingConfigurations().isEmpty());
    QVERIFY(client.chargingStates().isEmpty());

    QVERIFY2(m_service->start(), qPrintable(m_service->errorString()));
    QTRY_COMPARE(statesUpdated.count(), 1);
    // By the time the states arrive, the configurations have been announced exactly once.
    QCOMPARE(configurationsUpdated.count(), 1);
    QCOMPARE(evChargerIds(client.chargingConfigurations()), QStringList{"charger-a"});
    QCOMPARE(client.chargingConfigurations().at(0).toMap().value("value").toInt(), 1);
    QCOMPARE(evChargerIds(client.chargingStates()), QStringList{"charger-a"});
    QCOMPARE(client.chargingStates().at(0).toMap().value("value").toInt(), 2);
    QCOMPARE(errors.count(), 0);
}

void TestEnergyManagerDbusClient::remoteChangesAreMirrored_data()
{
    QTest::addColumn<bool>("states");

    QTest::newRow("charging configurations") << false;
    QTest::newRow("charging states") << true;
}

void TestEnergyManagerDbusClient::remoteChangesAreMirrored()
{
    QFETCH(bool, states);
    using Client = EnergyManagerDbusClient;

    QVERIFY2(m_service->start(), qPrintable(m_service->errorString()));
    Client client;
    const QString setMethod = states ? QStringLiteral("SetChargingState") : QStringLiteral("SetChargingConfiguration");
    const QString removeMethod = states ? QStringLiteral("RemoveChargingState") : QStringLiteral("RemoveChargingConfiguration");
    // Reads the client's current list of the kind under test on each call.
    const auto entries = [&client, states] { return states ? client.chargingStates() : client.chargingConfigurations(); };
    QSignalSpy added(&client, states ? &Client::chargingStateAdded : &Client::chargingConfigurationAdded);
    QSignalSpy changed(&client, states ? &Client::chargingStateChanged : &Client::chargingConfigurationChanged);
    QSignalSpy removed(&client, states ? &Client::chargingStateRemoved : &Client::chargingConfigurationRemoved);
    QSignalSpy updated(&client, states ? &Client::chargingStatesUpdated : &Client::chargingConfigurationsUpdated);

    // A new random id per run, distinct from charger-a.
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString bracedId = QLatin1Char('{') + id + QLatin1Char('}');
    QCOMPARE(TrackingTestHost::callEnergyManager(setMethod, {entry(id, 1)}).type(), QDBusMessage::ReplyMessage);
    QTRY_COMPARE(added.count(), 1);
    QCOMPARE(updated.count(), 1);
    // The update carries the whole list, which must equal the client's own copy.
    QCOMPARE(updated.at(0).at(0).toList(), entries());

    // Setting a held id again is a change, not an addition: one entry remains, with the new value.
    QCOMPARE(TrackingTestHost::callEnergyManager(setMethod, {entry(id, 2)}).type(), QDBusMessage::ReplyMessage);
    QTRY_COMPARE(changed.count(), 1);
    QCOMPARE(entries().count(), 1);
    QCOMPARE(entries().at(0).toMap().value("value").toInt(), 2);

    // Ids are compared as text: the braced form is another entry.
    QCOMPARE(TrackingTestHost::callEnergyManager(setMethod, {entry(bracedId, 3)}).type(), QDBusMessage::ReplyMessage);
    QTRY_COMPARE(added.count(), 2);
    QCOMPARE(evChargerIds(entries()), (QStringList{id, bracedId}));

    QCOMPARE(TrackingTestHost::callEnergyManager(removeMethod, {id}).type(), QDBusMessage::ReplyMessage);
    QTRY_COMPARE(removed.count(), 1);
    QCOMPARE(removed.at(0).at(0).toString(), id);
    QCOMPARE(evChargerIds(entries()), QStringList{bracedId});
    // One update for each change so far: add, change, add, remove.
    QCOMPARE(updated.count(), 4);

    // A removal for an id the client does not hold announces nothing.
    const char *removedSlot = states ? "onChargingStateRemoved" : "onChargingConfigurationRemoved";
    // invokeMethod returns false if no invokable member has this name. On the client's own thread
    // it runs at once, so the counts can be checked right after.
    QVERIFY(QMetaObject::invokeMethod(&client, removedSlot, Q_ARG(QString, QStringLiteral("unknown"))));
    QCOMPARE(removed.count(), 1);
    QCOMPARE(updated.count(), 4);
    QCOMPARE(evChargerIds(entries()), QStringList{bracedId});
}

void TestEnergyManagerDbusClient::failingChargingStatesKeepLists()
{
    QVERIFY2(prepareServiceState(), qPrintable(m_service->errorString()));
    QVERIFY2(m_service->start({QStringLiteral("--fail-charging-states")}), qPrintable(m_service->errorString()));
    // The service's error text for chargingStates, taken straight from the bus, to compare with
    // what the client reports.
    const QString expectedError = TrackingTestHost::callEnergyManager(QStringLiteral("chargingStates")).errorMessage();
    QVERIFY(!expectedError.isEmpty());

    // The configurations were fetched, but without the states neither list is taken.
    EnergyManagerDbusClient client;
    QVERIFY(client.chargingConfigurations().isEmpty());

    // The spies are attached after construction, so a failure while constructing would not be
    // counted.
    QSignalSpy errors(&client, &EnergyManagerDbusClient::errorOccurred);
    QSignalSpy configurationsUpdated(&client, &EnergyManagerDbusClient::chargingConfigurationsUpdated);
    client.refreshChargingData();
    // refreshChargingData reports before returning, so no wait is needed here.
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.at(0).at(0).toString(), expectedError);
    QCOMPARE(configurationsUpdated.count(), 0);
    QVERIFY(client.chargingConfigurations().isEmpty());
    QVERIFY(client.chargingStates().isEmpty());

    QCOMPARE(TrackingTestHost::callEnergyManager(QStringLiteral("SetFailChargingStates"), {false}).type(), QDBusMessage::ReplyMessage);
    // With the states working again, one refresh takes both lists and reports no further error.
    client.refreshChargingData();
    QCOMPARE(errors.count(), 1);
    QCOMPARE(evChargerIds(client.chargingConfigurations()), QStringList{"charger-a"});
    QCOMPARE(evChargerIds(client.chargingStates()), QStringList{"charger-a"});
}

void TestEnergyManagerDbusClient::unregistrationEmptiesConfigurationsThenStates()
{
    QVERIFY2(prepareServiceState(), qPrintable(m_service->errorString()));
    QVERIFY2(m_service->start(), qPrintable(m_service->errorString()));
    EnergyManagerDbusClient client;
    QCOMPARE(client.chargingConfigurations().count(), 1);

    QStringList announcements;
    // Records each announcement with its list size, so the order of the two kinds can be checked.
    connect(&client, &EnergyManagerDbusClient::chargingConfigurationsUpdated, this, [&announcements](const QVariantList &list) {
        announcements.append(QStringLiteral("configurations:%1").arg(list.count()));
    });
    connect(&client, &EnergyManagerDbusClient::chargingStatesUpdated, this, [&announcements](const QVariantList &list) {
        announcements.append(QStringLiteral("states:%1").arg(list.count()));
    });

    QVERIFY2(m_service->stop(), qPrintable(m_service->errorString()));
    // When the service leaves the bus, the empty configuration list is announced before the empty
    // state list.
    QTRY_COMPARE(announcements, (QStringList{"configurations:0", "states:0"}));
    QVERIFY(client.chargingConfigurations().isEmpty());
    QVERIFY(client.chargingStates().isEmpty());

    // Back on the bus, the service's lists are fetched again.
    QVERIFY2(m_service->start(), qPrintable(m_service->errorString()));
    // Rejoining gives two more announcements in the same order, each with the one stored entry.
    QTRY_COMPARE(announcements.count(), 4);
    QCOMPARE(announcements.mid(2), (QStringList{"configurations:1", "states:1"}));
    QCOMPARE(client.chargingConfigurations().count(), 1);
}

QTEST_GUILESS_MAIN(TestEnergyManagerDbusClient)
#include "testenergymanagerdbusclient.moc"
