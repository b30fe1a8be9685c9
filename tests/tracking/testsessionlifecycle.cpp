/*
 * Tests the charging session lifecycle against the host's thing manager, a real store and the
 * energy manager service. A plug-in starts a row carrying charger, car and meter data; readings
 * update it; an unplug closes it. On manager creation, rows left open by a previous run are either
 * re-adopted or closed. Each test adds things and car assignments to the reset host before
 * `createManager()`, then attaches `StoreSpies`. Store writes complete asynchronously, so tests
 * wait with `QTRY_COMPARE` on the spies' `added`, `updated` and `finished` signals. A row counts
 * as closed when its end timestamp is after the epoch and open when it is 0.
 */
#include "trackingtesthost.h"

#include <chargingsessionsdatabase.h>
#include <chargingsessionsmanager.h>
#include <chargingsessionssettings.h>
#include <zenqothingmanager.h>

#include <QTest>

namespace {

// Braceless UUID text, the form the rows hold in `chargerUuid` and `carUuid` and the form most car
// assignments are written in.
QString uuidText(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces);
}

}

// Charger monitoring, the session lifecycle and restart recovery, against the
// host's thing manager, a real store and the energy manager service.
class TestSessionLifecycle : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void sessionWithAssignedCar();
    void sessionWithoutCar_data();
    void sessionWithoutCar();
    void monitoredThings_data();
    void monitoredThings();
    void unplugBeforeRowConfirmed();
    void replugBeforePreviousSessionFinished();
    void removingChargerMidSessionWritesNothing();
    void assignedCarId_data();
    void assignedCarId();

    void openSessionOfPluggedInChargerIsReadopted();
    void staleOpenSessionIsClosed_data();
    void staleOpenSessionIsClosed();

private:
    ChargingSessionsDatabase *database() const { return m_host.database(); }

    TrackingTestHost m_host;
};

void TestSessionLifecycle::initTestCase()
{
    QCoreApplication::setOrganizationName(QStringLiteral("zenqo-test"));
    QString error;
    QVERIFY2(m_host.startBus(&error), qPrintable(error));
    // Unlike the attribution tests, this case also needs the energy manager service running.
    QVERIFY2(m_host.startEnergyManager(&error), qPrintable(error));
}

void TestSessionLifecycle::init()
{
    m_host.reset();
}

void TestSessionLifecycle::sessionWithAssignedCar()
{
    Thing *charger = m_host.addEvCharger(QStringLiteral("Garage wallbox"), QStringLiteral("WB-0042"));
    Thing *car = m_host.addCar(QStringLiteral("Family car"));
    QVERIFY(charger && car);
    QVERIFY(TrackingTestHost::assignCar(uuidText(charger->id()), uuidText(car->id())));
    // A meter reading set before the manager exists becomes the session's `energyStart` (100.0).
    charger->setStateValue(QStringLiteral("totalEnergyConsumed"), 100.0);
    m_host.createManager();
    // Announcing a charger again must not double its sessions.
    emit m_host.thingManager()->thingAdded(charger);

    StoreSpies spies(database());

    // Taken before the plug-in, so the row's start timestamp must lie between this value and the
    // time of the check.
    const qint64 pluggedInAt = QDateTime::currentSecsSinceEpoch();
    charger->setStateValue(QStringLiteral("pluggedIn"), true);
    QTRY_COMPARE(spies.added.count(), 1);
    // The first argument of `added` is the charger's thing id and the second is the new session
    // id.
    QCOMPARE(spies.added.at(0).at(0).value<ThingId>(), charger->id());
    const uint sessionId = spies.added.at(0).at(1).toUInt();

    const Session started = TrackingTestHost::session(database(), sessionId);
    QCOMPARE(started.chargerUuid(), uuidText(charger->id()));
    QCOMPARE(started.chargerName(), QStringLiteral("Garage wallbox"));
    QCOMPARE(started.chargerSerialNumber(), QStringLiteral("WB-0042"));
    QCOMPARE(started.carUuid(), uuidText(car->id()));
    QCOMPARE(started.carName(), QStringLiteral("Family car"));
    QCOMPARE(started.energyStart(), 100.0);
    QVERIFY(started.startTimestamp().toSecsSinceEpoch() >= pluggedInAt);
    QVERIFY(started.startTimestamp().toSecsSinceEpoch() <= QDateTime::currentSecsSinceEpoch());

    // 0.0009 kWh is below the noise threshold; 0.001 kWh is the first value written.
    charger->setStateValue(QStringLiteral("sessionEnergy"), 0.0009);
    // The 0.0009 reading is dropped; this one and the meter reading of 112.5 are the two updates
    // counted below.
    charger->setStateValue(QStringLiteral("sessionEnergy"), 0.001);
    charger->setStateValue(QStringLiteral("totalEnergyConsumed"), 112.5);
    const Session charging = TrackingTestHost::session(database(), sessionId);
    QCOMPARE(spies.updated.count(), 2);
    QCOMPARE(charging.sessionEnergy(), 0.001);
    QCOMPARE(charging.energyEnd(), 112.5);

    charger->setStateValue(QStringLiteral("pluggedIn"), false);
    QTRY_COMPARE(spies.finished.count(), 1);
    QCOMPARE(spies.finished.at(0).at(0).toUInt(), sessionId);
    const Session done = TrackingTestHost::session(database(), sessionId);
    QVERIFY(done.endTimestamp() >= done.startTimestamp());
    QCOMPARE(done.energyEnd(), 112.5);
    // 12.5 is the meter difference, 112.5 minus the `energyStart` of 100.0, not the last
    // session-energy reading of 0.001.
    QCOMPARE(done.sessionEnergy(), 12.5);
    QCOMPARE(done.carUuid(), uuidText(car->id()));

    // The charger is idle again: readings are no longer written.
    const int updatesAtEnd = spies.updated.count();
    // After the unplug, new readings must neither update the closed row nor open another one.
    charger->setStateValue(QStringLiteral("sessionEnergy"), 3.0);
    QCOMPARE(TrackingTestHost::allSessions(database()).count(), 1);
    QCOMPARE(spies.updated.count(), updatesAtEnd);
    QCOMPARE(spies.added.count(), 1);
}

// Both rows expect a session without a car: one has no assignment, the other has an assignment to
// a UUID no thing on the host has.
void TestSessionLifecycle::sessionWithoutCar_data()
{
    QTest::addColumn<bool>("assignUnknownCar");

    QTest::newRow("no configuration") << false;
    QTest::newRow("assigned car unknown to the host") << true;
}

void TestSessionLifecycle::sessionWithoutCar()
{
    QFETCH(bool, assignUnknownCar);

    Thing *charger = m_host.addEvCharger(QStringLiteral("Carport"), QStringLiteral("CP-1"));
    if (assignUnknownCar)
        QVERIFY(TrackingTestHost::assignCar(uuidText(charger->id()), uuidText(QUuid::createUuid())));
    m_host.createManager();
    // An assignment to an unknown car still yields a non-null assigned id; only the started
    // session lacks the car.
    QCOMPARE(m_host.manager()->assignedCarId(charger->id()).isNull(), !assignUnknownCar);

    StoreSpies spies(database());
    // The expected warning must be declared before the plug-in that emits it, or the test fails on
    // an unexpected warning.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Started charging session ID \\d+ for \"Carport\" but there is no car associated yet\\.$")));
    charger->setStateValue(QStringLiteral("pluggedIn"), true);
    QTRY_COMPARE(spies.added.count(), 1);
    const uint sessionId = spies.added.at(0).at(1).toUInt();
    QCOMPARE(TrackingTestHost::session(database(), sessionId).carUuid(), QString());

    charger->setStateValue(QStringLiteral("pluggedIn"), false);
    QTRY_COMPARE(spies.finished.count(), 1);
    const Session done = TrackingTestHost::session(database(), sessionId);
    // An empty `carUuid` string parses to the null `QUuid`.
    QVERIFY(QUuid(done.carUuid()).isNull());
    QCOMPARE(done.carName(), QString());
    QVERIFY(done.endTimestamp().toSecsSinceEpoch() > 0);
}

// From these rows: a thing is monitored only if it has the exact lower-case interface "evcharger",
// and a `pluggedIn` state plus at least one of `sessionEnergy` or `totalEnergyConsumed`.
void TestSessionLifecycle::monitoredThings_data()
{
    QTest::addColumn<QStringList>("interfaces");
    QTest::addColumn<QStringList>("states");
    QTest::addColumn<bool>("monitored");

    QTest::newRow("charger without energy states") << QStringList{"evcharger"} << QStringList{"pluggedIn"} << false;
    QTest::newRow("not a charger") << QStringList{"electricvehicle"}
                                   << QStringList{"pluggedIn", "sessionEnergy", "totalEnergyConsumed"} << false;
    QTest::newRow("interface in another case") << QStringList{"EVCharger"}
                                               << QStringList{"pluggedIn", "sessionEnergy", "totalEnergyConsumed"} << false;
    QTest::newRow("charger with a meter only") << QStringList{"evcharger"} << QStringList{"pluggedIn", "totalEnergyConsumed"} << true;
    QTest::newRow("charger with session energy only") << QStringList{"evcharger"} << QStringList{"pluggedIn", "sessionEnergy"} << true;
}

// Things of classes the simulation does not offer, announced the way the
// host announces a new thing.
void TestSessionLifecycle::monitoredThings()
{
    QFETCH(QStringList, interfaces);
    QFETCH(QStringList, states);
    QFETCH(bool, monitored);

    // Builds one state type per name: `pluggedIn` is a bool defaulting to false, and every other
    // state is a double defaulting to 0.0.
    StateTypes stateTypes;
    for (const QString &state : qAsConst(states)) {
        const QMetaType::Type type = state == QLatin1String("pluggedIn") ? QMetaType::Bool : QMetaType::Double;
        stateTypes.append(StateType(StateTypeId::createUuid(), state, type, state == QLatin1String("pluggedIn") ? QVariant(false) : QVariant(0.0)));
    }
    ThingClass thingClass(ThingClassId::createUuid(), QStringLiteral("customCharger"));
    thingClass.setInterfaces(interfaces);
    thingClass.setStateTypes(stateTypes);
    // A stack-local thing the host's thing manager does not own; it is announced with `thingAdded`
    // as the host would announce a new thing.
    Thing thing(thingClass, ThingId::createUuid());
    thing.setName(QStringLiteral("Custom"));

    m_host.createManager();
    StoreSpies spies(database());
    emit m_host.thingManager()->thingAdded(&thing);
    if (monitored)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Started charging session ID .* no longer exists")));
    thing.setStateValue(QStringLiteral("pluggedIn"), true);

    QCOMPARE(TrackingTestHost::allSessions(database()).count(), monitored ? 1 : 0);
    QCOMPARE(spies.added.count(), monitored ? 1 : 0);
    // Announces the removal before the local thing is destroyed at the end of the test.
    emit m_host.thingManager()->thingRemoved(thing.id());
}

// The meter goes from 4.0 to 5.0 and the charger is unplugged, all before the row is confirmed.
// The unplug must wait for the row and close it, giving an `energyEnd` of 5.0 and a session energy
// of 1.0 (5.0 minus 4.0).
void TestSessionLifecycle::unplugBeforeRowConfirmed()
{
    Thing *charger = m_host.addEvCharger(QStringLiteral("Wallbox"), QStringLiteral("WB-1"));
    charger->setStateValue(QStringLiteral("totalEnergyConsumed"), 4.0);
    m_host.createManager();
    StoreSpies spies(database());

    charger->setStateValue(QStringLiteral("pluggedIn"), true);
    charger->setStateValue(QStringLiteral("totalEnergyConsumed"), 5.0);
    charger->setStateValue(QStringLiteral("pluggedIn"), false);
    QTRY_COMPARE(spies.added.count(), 1);
    QTRY_COMPARE(spies.finished.count(), 1);

    // The unplug waited for the row and closed it; the charger is idle again.
    charger->setStateValue(QStringLiteral("totalEnergyConsumed"), 6.0);
    const QList<Session> sessions = TrackingTestHost::allSessions(database());
    QCOMPARE(sessions.count(), 1);
    QVERIFY(sessions.at(0).endTimestamp().toSecsSinceEpoch() > 0);
    QCOMPARE(sessions.at(0).energyEnd(), 5.0);
    QCOMPARE(sessions.at(0).sessionEnergy(), 1.0);
}

// Unplug and replug without waiting for any confirmation: the first session must finish, and a
// second one with a different id must start.
void TestSessionLifecycle::replugBeforePreviousSessionFinished()
{
    Thing *charger = m_host.addEvCharger(QStringLiteral("Wallbox"), QStringLiteral("WB-1"));
    m_host.createManager();
    StoreSpies spies(database());

    charger->setStateValue(QStringLiteral("pluggedIn"), true);
    QTRY_COMPARE(spies.added.count(), 1);
    const uint firstSessionId = spies.added.at(0).at(1).toUInt();

    charger->setStateValue(QStringLiteral("pluggedIn"), false);
    charger->setStateValue(QStringLiteral("pluggedIn"), true);
    QTRY_COMPARE(spies.finished.count(), 1);
    QTRY_COMPARE(spies.added.count(), 2);
    QCOMPARE(spies.finished.at(0).at(0).toUInt(), firstSessionId);
    const uint secondSessionId = spies.added.at(1).at(1).toUInt();
    QVERIFY(secondSessionId != firstSessionId);

    // The end of the first session must not have cleared the second one.
    charger->setStateValue(QStringLiteral("pluggedIn"), false);
    QTRY_COMPARE(spies.finished.count(), 2);
    QCOMPARE(spies.finished.at(1).at(0).toUInt(), secondSessionId);
    const QList<Session> sessions = TrackingTestHost::allSessions(database());
    QCOMPARE(sessions.count(), 2);
    for (const Session &session : sessions)
        QVERIFY2(session.endTimestamp().toSecsSinceEpoch() > 0, qPrintable(session.sessionId()));
}

// Removing the charger while its session is open leaves the row open (end 0) and writes neither an
// update nor a finish.
void TestSessionLifecycle::removingChargerMidSessionWritesNothing()
{
    Thing *charger = m_host.addEvCharger(QStringLiteral("Wallbox"), QStringLiteral("WB-1"));
    m_host.createManager();
    StoreSpies spies(database());

    charger->setStateValue(QStringLiteral("pluggedIn"), true);
    QTRY_COMPARE(spies.added.count(), 1);
    QCOMPARE(m_host.thingManager()->removeConfiguredThing(charger->id()), Thing::ThingErrorNoError);

    const QList<Session> sessions = TrackingTestHost::allSessions(database());
    QCOMPARE(sessions.count(), 1);
    QCOMPARE(sessions.at(0).endTimestamp().toSecsSinceEpoch(), 0);
    QCOMPARE(spies.updated.count(), 0);
    QCOMPARE(spies.finished.count(), 0);
}

// The charger key may be written with or without braces. An empty assignment, or one that is not a
// UUID, must give a null car id.
void TestSessionLifecycle::assignedCarId_data()
{
    QTest::addColumn<bool>("withBraces");
    QTest::addColumn<QString>("assignedCarId");
    QTest::addColumn<bool>("assigned");

    QTest::newRow("charger id without braces") << false << "car" << true;
    QTest::newRow("charger id with braces") << true << "car" << true;
    QTest::newRow("empty assignment") << false << "" << false;
    QTest::newRow("assignment that is no id") << false << "not-a-car" << false;
}

void TestSessionLifecycle::assignedCarId()
{
    QFETCH(bool, withBraces);
    QFETCH(QString, assignedCarId);
    QFETCH(bool, assigned);

    Thing *charger = m_host.addEvCharger(QStringLiteral("Wallbox"), QStringLiteral("WB-1"));
    Thing *otherCharger = m_host.addEvCharger(QStringLiteral("Other"), QStringLiteral("WB-2"));
    const QUuid carId = QUuid::createUuid();
    // The data value "car" stands for the generated `carId`; any other value is written as the
    // assignment verbatim.
    QVERIFY(TrackingTestHost::assignCar(charger->id().toString(withBraces ? QUuid::WithBraces : QUuid::WithoutBraces),
                                        assignedCarId == QLatin1String("car") ? uuidText(carId) : assignedCarId));
    m_host.createManager();

    QCOMPARE(m_host.manager()->assignedCarId(charger->id()), assigned ? carId : QUuid());
    // A charger without any assignment gets the null UUID.
    QCOMPARE(m_host.manager()->assignedCarId(otherCharger->id()), QUuid());
}

// The charger is already plugged in when the manager starts, and the store holds two open rows for
// it. Recovery keeps the first row in store order as the live session. It closes the second at
// that row's last update time (`start` + 120 s), with `energyEnd` taken from the charger's current
// meter, 101.0.
void TestSessionLifecycle::openSessionOfPluggedInChargerIsReadopted()
{
    Thing *charger = m_host.addEvCharger(QStringLiteral("Wallbox"), QStringLiteral("WB-1"));
    Thing *car = m_host.addCar(QStringLiteral("Family car"));
    QVERIFY(TrackingTestHost::assignCar(uuidText(charger->id()), uuidText(car->id())));
    charger->setStateValue(QStringLiteral("totalEnergyConsumed"), 101.0);
    charger->setStateValue(QStringLiteral("pluggedIn"), true);

    // Two rows the previous run left open for this charger: the first one in
    // store order is the live session, the second a leftover.
    const QDateTime start = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch() - 3600);
    uint liveSessionId = 0;
    uint leftoverSessionId = 0;
    {
        // A separate store object on the same database file, destroyed at the end of this block
        // before the manager opens its own.
        ChargingSessionsDatabase store(ChargingSessionsSettings::databaseName());
        StoreSpies storeSpies(&store);
        store.logStartSession(charger->id(), charger->name(), QStringLiteral("WB-1"), car->id(), car->name(), start, 100.0);
        store.logStartSession(charger->id(), charger->name(), QStringLiteral("WB-1"), car->id(), car->name(), start.addSecs(60), 100.5);
        QTRY_COMPARE(storeSpies.added.count(), 2);
        liveSessionId = storeSpies.added.at(0).at(1).toUInt();
        leftoverSessionId = storeSpies.added.at(1).at(1).toUInt();
        store.logSessionEnergy(leftoverSessionId, start.addSecs(120), 0.5);
    }

    m_host.createManager();
    StoreSpies spies(database());
    QTRY_COMPARE(spies.finished.count(), 1);
    QCOMPARE(spies.finished.at(0).at(0).toUInt(), leftoverSessionId);
    const Session leftover = TrackingTestHost::session(database(), leftoverSessionId);
    QCOMPARE(leftover.endTimestamp(), start.addSecs(120));
    QCOMPARE(leftover.energyEnd(), 101.0);

    // The live session goes on: readings are written and the unplug closes it.
    spies.updated.clear();
    charger->setStateValue(QStringLiteral("totalEnergyConsumed"), 112.0);
    QTRY_COMPARE(spies.updated.count(), 1);
    QCOMPARE(spies.updated.at(0).at(0).toUInt(), liveSessionId);
    charger->setStateValue(QStringLiteral("pluggedIn"), false);
    QTRY_COMPARE(spies.finished.count(), 2);
    QCOMPARE(spies.finished.at(1).at(0).toUInt(), liveSessionId);
    const Session live = TrackingTestHost::session(database(), liveSessionId);
    QCOMPARE(live.startTimestamp(), start);
    QCOMPARE(live.energyEnd(), 112.0);
    // 12.0 is 112.0 minus the live row's `energyStart` of 100.0.
    QCOMPARE(live.sessionEnergy(), 12.0);
    // The live session ends at the unplug, not at its start an hour earlier; 60 s of slack allows
    // for a slow run.
    QVERIFY(live.endTimestamp().toSecsSinceEpoch() >= QDateTime::currentSecsSinceEpoch() - 60);
}

// Rows that must be closed on manager start. The owner is either a charger that is not plugged in,
// an id no thing has, or a plugged-in thing that is not a charger. With session energy only, the
// end meter is 100.0 plus 4.5, giving 104.5. With a meter reading only, 107.25 gives 7.25. A
// reading of 99.0 lies behind the start of 100.0, so the end is still derived from the session
// energy.
void TestSessionLifecycle::staleOpenSessionIsClosed_data()
{
    QTest::addColumn<QString>("owner");
    QTest::addColumn<bool>("hasLastUpdate");
    // 0: the reading was never written.
    QTest::addColumn<double>("sessionEnergy");
    QTest::addColumn<double>("meterReading");
    QTest::addColumn<double>("expectedMeterEnd");
    QTest::addColumn<double>("expectedSessionEnergy");

    QTest::newRow("charger not plugged in") << "charger" << true << 4.5 << 0.0 << 104.5 << 4.5;
    QTest::newRow("charger not plugged in, no last update") << "charger" << false << 4.5 << 0.0 << 104.5 << 4.5;
    QTest::newRow("charger unknown to the host") << "unknown" << true << 4.5 << 0.0 << 104.5 << 4.5;
    QTest::newRow("plugged-in thing that is not a charger") << "car" << true << 4.5 << 0.0 << 104.5 << 4.5;
    QTest::newRow("charger with a meter only") << "charger" << true << 0.0 << 107.25 << 107.25 << 7.25;
    QTest::newRow("meter reading behind the start") << "charger" << true << 4.5 << 99.0 << 104.5 << 4.5;
}

void TestSessionLifecycle::staleOpenSessionIsClosed()
{
    QFETCH(QString, owner);
    QFETCH(bool, hasLastUpdate);
    QFETCH(double, sessionEnergy);
    QFETCH(double, meterReading);
    QFETCH(double, expectedMeterEnd);
    QFETCH(double, expectedSessionEnergy);

    Thing *charger = m_host.addEvCharger(QStringLiteral("Wallbox"), QStringLiteral("WB-1"));
    Thing *car = m_host.addCar(QStringLiteral("Family car"));
    // The plugged-in car is the owner in the "car" row, so a plugged-in state alone must not keep
    // a row open.
    car->setStateValue(QStringLiteral("pluggedIn"), true);
    // A fresh random id is the default owner, which covers the "unknown" row.
    ThingId ownerId = QUuid::createUuid();
    if (owner == QLatin1String("charger"))
        ownerId = charger->id();
    else if (owner == QLatin1String("car"))
        ownerId = car->id();

    const QDateTime start = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch() - 7200);
    const QDateTime lastUpdate = start.addSecs(1800);
    uint sessionId = 0;
    {
        ChargingSessionsDatabase store(ChargingSessionsSettings::databaseName());
        StoreSpies storeSpies(&store);
        store.logStartSession(ownerId, QStringLiteral("Wallbox"), QStringLiteral("WB-1"), car->id(), car->name(), start, 100.0);
        QTRY_COMPARE(storeSpies.added.count(), 1);
        sessionId = storeSpies.added.at(0).at(1).toUInt();
        // Without a last update, the readings are logged at the epoch, and the row must then be
        // closed at its start time.
        const QDateTime updateTime = hasLastUpdate ? lastUpdate : QDateTime::fromSecsSinceEpoch(0);
        if (meterReading > 0)
            store.logTotalEnergyConsumed(sessionId, updateTime, meterReading);
        if (sessionEnergy > 0)
            store.logSessionEnergy(sessionId, updateTime, sessionEnergy);
    }

    m_host.createManager();
    StoreSpies spies(database());
    QTRY_COMPARE(spies.finished.count(), 1);
    const Session closed = TrackingTestHost::session(database(), sessionId);
    // The end is the last update time if there is one, otherwise the start.
    QCOMPARE(closed.endTimestamp(), hasLastUpdate ? lastUpdate : start);
    QCOMPARE(closed.energyEnd(), expectedMeterEnd);
    QCOMPARE(closed.sessionEnergy(), expectedSessionEnergy);
    QCOMPARE(closed.carUuid(), uuidText(car->id()));
    QCOMPARE(closed.carName(), QStringLiteral("Family car"));
}

QTEST_GUILESS_MAIN(TestSessionLifecycle)
#include "testsessionlifecycle.moc"
