/*
 * Tests that a charging session records which user or tag authorized it and which action switched
 * charging on, however those arrive relative to the plug-in. Each test adds chargers to the shared
 * `TrackingTestHost`, creates the manager, and only then attaches `StoreSpies` to the store. It
 * then drives state changes or actions, and waits on the spy's `added` signal, because the store
 * confirms a new row asynchronously. The session id is the second argument of that signal. The row
 * is then read back through `TrackingTestHost::session` and its attribution fields compared.
 */
#include "trackingtesthost.h"

#include <actionattribution.h>
#include <chargingsessionsdatabase.h>
#include <chargingsessionsmanager.h>
#include <simulatedintegrations.h>
#include <zenqothingmanager.h>

#include <QTest>

namespace {

using Sim = SimulatedIntegrations;

// Builds an action that sets the charging state to `enable`. Chargers of the plain simulated class
// are switched through their power state, and every other class through its charging-enabled
// state. An empty `actor` leaves username, display name and source unset, which the "anonymous"
// case depends on. The display name is the upper-cased username, so tests can tell the two fields
// apart.
Action chargingAction(Thing *charger, const QString &actor, bool enable = true)
{
    const bool plainCharger = charger->thingClassId() == Sim::evChargerThingClassId;
    const ActionTypeId actionTypeId = plainCharger ? Sim::evChargerPowerStateTypeId : Sim::evChargerChargingEnabledStateTypeId;
    Action action(actionTypeId, charger->id(), {Param(actionTypeId, enable)});
    if (!actor.isEmpty()) {
        action.setActorUsername(actor);
        action.setActorDisplayName(actor.toUpper());
        action.setSourceName(QStringLiteral("App"));
    }
    return action;
}

}

// Which user or tag authorized a session and which action switched charging
// on, whenever they arrive relative to the plug-in.
class TestSessionAttribution : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void attributionWindow_data();
    void attributionWindow();
    void authorizationReachesSession_data();
    void authorizationReachesSession();
    void authorizationWithoutUsernameIsIgnored();
    void chargingActionReachesSession_data();
    void chargingActionReachesSession();
    void actionIsNotAttributed_data();
    void actionIsNotAttributed();

private:
    ChargingSessionsDatabase *database() const { return m_host.database(); }

    // Shared by every test function. `init()` resets it before each one, so things, the manager
    // and sessions do not leak between tests.
    TrackingTestHost m_host;
};

void TestSessionAttribution::initTestCase()
{
    // Sets the organization name before the bus starts; default-constructed `QSettings` keys their
    // storage on it.
    QCoreApplication::setOrganizationName(QStringLiteral("zenqo-test"));
    QString error;
    // The bus is started once for the whole test case; on failure the host's error text becomes
    // the failure message.
    QVERIFY2(m_host.startBus(&error), qPrintable(error));
}

void TestSessionAttribution::init()
{
    m_host.reset();
}

// Probes the edges of the attribution window in both directions. 600 s is still inside and 601 s
// is outside. 600.9 s is inside because the comparison is made on whole seconds.
void TestSessionAttribution::attributionWindow_data()
{
    QTest::addColumn<qint64>("offsetMs");
    QTest::addColumn<bool>("within");

    QTest::newRow("same time") << qint64(0) << true;
    QTest::newRow("600 s later") << qint64(600000) << true;
    QTest::newRow("600 s earlier") << qint64(-600000) << true;
    QTest::newRow("600.9 s later counts whole seconds") << qint64(600900) << true;
    QTest::newRow("601 s later") << qint64(601000) << false;
    QTest::newRow("601 s earlier") << qint64(-601000) << false;
}

void TestSessionAttribution::attributionWindow()
{
    QFETCH(qint64, offsetMs);
    QFETCH(bool, within);

    const QDateTime reference(QDate(2024, 5, 1), QTime(12, 0));
    // Both argument orders are checked, so the window must be symmetric: `-600000` ms and
    // `+600000` ms give the same answer.
    QCOMPARE(isWithinAttributionWindow(reference.addMSecs(offsetMs), reference), within);
    QCOMPARE(isWithinAttributionWindow(reference, reference.addMSecs(offsetMs)), within);
}

// "before" authorizes ahead of the plug-in. "starting" authorizes after `pluggedIn` is set but
// before the row is confirmed. "active" authorizes after the `added` signal was seen.
void TestSessionAttribution::authorizationReachesSession_data()
{
    QTest::addColumn<QString>("moment");

    QTest::newRow("before plug-in") << "before";
    QTest::newRow("after plug-in, row not confirmed") << "starting";
    QTest::newRow("while the session is active") << "active";
}

void TestSessionAttribution::authorizationReachesSession()
{
    QFETCH(QString, moment);

    Thing *charger = m_host.addRfidEvCharger(QStringLiteral("Entrance"), QStringLiteral("RF-7"));
    m_host.createManager();
    StoreSpies spies(database());
    // The username last: until it is there, the other two identify nobody.
    const auto authorize = [charger] {
        charger->setStateValue(QStringLiteral("authorizedDisplayName"), QStringLiteral("Alice Example"));
        charger->setStateValue(QStringLiteral("authorizedTagHash"), QStringLiteral("sha256:tag"));
        charger->setStateValue(QStringLiteral("authorizedUsername"), QStringLiteral("alice"));
    };

    if (moment == QLatin1String("before"))
        authorize();
    charger->setStateValue(QStringLiteral("pluggedIn"), true);
    if (moment == QLatin1String("starting"))
        authorize();
    // `QTRY_COMPARE` keeps processing events until the store reports the new row, because the
    // insert completes asynchronously.
    QTRY_COMPARE(spies.added.count(), 1);
    if (moment == QLatin1String("active"))
        authorize();

    const Session session = TrackingTestHost::session(database(), spies.added.at(0).at(1).toUInt());
    QCOMPARE(session.authorizedUsername(), QStringLiteral("alice"));
    QCOMPARE(session.authorizedDisplayName(), QStringLiteral("Alice Example"));
    QCOMPARE(session.authorizedTagHash(), QStringLiteral("sha256:tag"));
}

// Display name and tag hash without a username must not be stored, and a later tag change must not
// cause a row update either.
void TestSessionAttribution::authorizationWithoutUsernameIsIgnored()
{
    Thing *charger = m_host.addRfidEvCharger(QStringLiteral("Entrance"), QStringLiteral("RF-7"));
    m_host.createManager();
    StoreSpies spies(database());

    charger->setStateValue(QStringLiteral("authorizedDisplayName"), QStringLiteral("Alice Example"));
    charger->setStateValue(QStringLiteral("authorizedTagHash"), QStringLiteral("sha256:tag"));
    charger->setStateValue(QStringLiteral("pluggedIn"), true);
    QTRY_COMPARE(spies.added.count(), 1);
    // Changes the tag while the session is active; `spies.updated` staying at 0 shows that this
    // change is also ignored.
    charger->setStateValue(QStringLiteral("authorizedTagHash"), QStringLiteral("sha256:other"));

    const Session session = TrackingTestHost::session(database(), spies.added.at(0).at(1).toUInt());
    QCOMPARE(session.authorizedUsername(), QString());
    QCOMPARE(session.authorizedDisplayName(), QString());
    QCOMPARE(session.authorizedTagHash(), QString());
    QCOMPARE(spies.updated.count(), 0);
}

// `expectedActor` is the index into `moments` of the action that must win. For "before, starting"
// a second action before confirmation replaces the first, so the result is 1. Once a session holds
// a trigger, later actions while active do not replace it, so the result is 0.
void TestSessionAttribution::chargingActionReachesSession_data()
{
    QTest::addColumn<bool>("plainCharger");
    QTest::addColumn<QStringList>("moments");
    QTest::addColumn<int>("expectedActor");

    QTest::newRow("before plug-in") << false << QStringList{"before"} << 0;
    QTest::newRow("after plug-in, row not confirmed") << false << QStringList{"starting"} << 0;
    QTest::newRow("while the session is active") << false << QStringList{"active"} << 0;
    QTest::newRow("power switched on while active") << true << QStringList{"active"} << 0;
    QTest::newRow("before plug-in, replaced before confirmation") << false << QStringList{"before", "starting"} << 1;
    QTest::newRow("before plug-in, then again while active") << false << QStringList{"before", "active"} << 0;
    QTest::newRow("twice while active") << false << QStringList{"active", "active"} << 0;
}

void TestSessionAttribution::chargingActionReachesSession()
{
    QFETCH(bool, plainCharger);
    QFETCH(QStringList, moments);
    QFETCH(int, expectedActor);

    Thing *charger = plainCharger ? m_host.addEvCharger(QStringLiteral("Garage"), QStringLiteral("WB-1"))
                                  : m_host.addRfidEvCharger(QStringLiteral("Entrance"), QStringLiteral("RF-7"));
    m_host.createManager();
    StoreSpies spies(database());
    // Executes one charging action for each entry of `moments` equal to `moment`, named "user<i>"
    // after that entry's position. In `{"before", "starting"}`, for example, the second action is
    // "user1".
    const auto actInMoment = [this, charger, &moments](const QString &moment) {
        for (int i = 0; i < moments.count(); ++i) {
            if (moments.at(i) == moment)
                m_host.thingManager()->executeAction(chargingAction(charger, QStringLiteral("user%1").arg(i)));
        }
    };

    actInMoment(QStringLiteral("before"));
    charger->setStateValue(QStringLiteral("pluggedIn"), true);
    actInMoment(QStringLiteral("starting"));
    QTRY_COMPARE(spies.added.count(), 1);
    actInMoment(QStringLiteral("active"));

    const QString actor = QStringLiteral("user%1").arg(expectedActor);
    const Session session = TrackingTestHost::session(database(), spies.added.at(0).at(1).toUInt());
    QCOMPARE(session.triggerUsername(), actor);
    QCOMPARE(session.triggerDisplayName(), actor.toUpper());
    QCOMPARE(session.triggerSourceName(), QStringLiteral("App"));
}

void TestSessionAttribution::actionIsNotAttributed_data()
{
    QTest::addColumn<QString>("kind");

    // Four actions that must leave the trigger fields empty: switching charging off, an action
    // reported as failed, one with no actor and no source, and a boolean action on a state other
    // than the charging state.
    QTest::newRow("charging switched off") << "off";
    QTest::newRow("failed action") << "failed";
    QTest::newRow("no actor and no source") << "anonymous";
    QTest::newRow("boolean action that does not enable charging") << "pluggedIn";
}

void TestSessionAttribution::actionIsNotAttributed()
{
    QFETCH(QString, kind);

    Thing *charger = m_host.addRfidEvCharger(QStringLiteral("Entrance"), QStringLiteral("RF-7"));
    m_host.createManager();
    StoreSpies spies(database());
    charger->setStateValue(QStringLiteral("pluggedIn"), true);
    QTRY_COMPARE(spies.added.count(), 1);

    ZenqoThingManager *thingManager = m_host.thingManager();
    if (kind == QLatin1String("off")) {
        // Disabling succeeds as an action but must not be taken as the one that started charging.
        QCOMPARE(thingManager->executeAction(chargingAction(charger, QStringLiteral("user"), false)), Thing::ThingErrorNoError);
    } else if (kind == QLatin1String("failed")) {
        // The simulation cannot fail an action, so report the failure the way the host would.
        emit thingManager->actionExecuted(chargingAction(charger, QStringLiteral("user")), Thing::ThingErrorHardwareFailure);
    } else if (kind == QLatin1String("anonymous")) {
        QCOMPARE(thingManager->executeAction(chargingAction(charger, QString())), Thing::ThingErrorNoError);
    } else {
        // Sets `pluggedIn` through an action with an actor; it is boolean and true, but it is not
        // the charging state.
        Action plugIn(Sim::evChargerPluggedInStateTypeId, charger->id(), {Param(Sim::evChargerPluggedInStateTypeId, true)});
        plugIn.setActorUsername(QStringLiteral("user"));
        QCOMPARE(thingManager->executeAction(plugIn), Thing::ThingErrorNoError);
    }

    // In every case the trigger stays empty and the row receives no update at all.
    const Session session = TrackingTestHost::session(database(), spies.added.at(0).at(1).toUInt());
    QCOMPARE(session.triggerUsername(), QString());
    QCOMPARE(session.triggerSourceName(), QString());
    QCOMPARE(spies.updated.count(), 0);
}

QTEST_GUILESS_MAIN(TestSessionAttribution)
#include "testsessionattribution.moc"
