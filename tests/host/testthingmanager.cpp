/*
 * Tests ZenqoThingManager against the simulated integrations for a plain charger, an RFID charger
 * and a car. Before each test, init gives it a fresh temporary directory, and each test builds a
 * manager on a JSON state file inside it. The tests drive the manager through addConfiguredThing,
 * executeAction and removeConfiguredThing, and check the outcome through signal spies, state
 * values and the bytes on disk. Simulation ticks run by hand with a one-hour interval so energy
 * figures are exact, or by the timer with a short interval. Persistence tests let a manager go out
 * of scope and open a new one on the same file, including files and entries that cannot be loaded.
 */
#include "simulatedintegrations.h"
#include "zenqothingmanager.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using S = SimulatedIntegrations;

namespace {

// Builds an action that writes one state: the state type id serves both as the action type id and
// as the id of its single param, which is how the tests address writable states.
Action stateAction(const ThingId &thingId, const StateTypeId &stateTypeId, const QVariant &value)
{
    return Action(stateTypeId, thingId, {Param(stateTypeId, value)});
}

// Returns true only when executeAction reports ThingErrorNoError, so wrapping it in QVERIFY fails
// the test on any rejected write.
bool setState(ThingManager &manager, const Thing *thing, const StateTypeId &stateTypeId, const QVariant &value)
{
    return manager.executeAction(stateAction(thing->id(), stateTypeId, value)) == Thing::ThingErrorNoError;
}

// Captures every state of the thing's class, keyed by state name, so two snapshots can prove that
// nothing changed or that a restart restored every value.
QVariantMap stateSnapshot(const Thing *thing)
{
    QVariantMap states;
    const StateTypes stateTypes = thing->thingClass().stateTypes();
    for (const StateType &stateType : stateTypes)
        states.insert(stateType.name(), thing->stateValue(stateType.id()));
    return states;
}

// A missing or unreadable file gives an empty array, so it compares equal to an empty file.
QByteArray readFile(const QString &fileName)
{
    QFile file(fileName);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A failed QVERIFY or QCOMPARE here marks the test failed but returns only from this helper; the
// calling test goes on.
void writeFile(const QString &fileName, const QByteArray &content)
{
    QFile file(fileName);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(content), content.size());
}

// The value a freshly started manager reads from the file.
QVariant storedState(const QString &fileName, const ThingId &thingId, const StateTypeId &stateTypeId)
{
    // A second, independent manager reads the file, so the result shows what has reached disk
    // rather than the state of the live manager; an unknown id gives an invalid QVariant.
    ZenqoThingManager manager(fileName);
    Thing *thing = manager.findConfiguredThing(thingId);
    return thing ? thing->stateValue(stateTypeId) : QVariant();
}

} // namespace

// Each private slot is a QtTest case, and a slot ending in _data supplies the rows for the slot of
// the same name.
class TestThingManager : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void addAndRemoveThing();
    void addThingErrors_data();
    void addThingErrors();
    void executeActionErrors_data();
    void executeActionErrors();
    void executeActionCarriesActor();

    void chargingAdvancesMeter_data();
    void chargingAdvancesMeter();
    void timerAdvancesMeterWhileCharging();

    void thingsSurviveRestart();
    void corruptStateFileIsKept_data();
    void corruptStateFileIsKept();
    void unloadableEntriesAreKept();

private:
    QString stateFile() const;
    Thing *addCharger(ThingManager &manager, const ThingClassId &thingClassId = S::evChargerThingClassId);

    // Replaced in init before each test and each data row, so every case starts with no state
    // file; the old directory goes when the pointer is replaced.
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestThingManager::initTestCase()
{
    // initTestCase runs once, before the first test function.
    QCoreApplication::setOrganizationName(QStringLiteral("zenqo-test"));
}

void TestThingManager::init()
{
    // A directory that could not be created fails the test before any manager touches the path.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

QString TestThingManager::stateFile() const
{
    // Only a path: the file exists only once a manager writes it, and addThingErrors checks that a
    // failed add never creates it.
    return m_dir->filePath(QStringLiteral("things.json"));
}

// Adds a thing named "Garage" with serial number "SN-1" and returns nullptr on any error, so
// callers QVERIFY the pointer. Both charger classes accept the evCharger serial param id.
Thing *TestThingManager::addCharger(ThingManager &manager, const ThingClassId &thingClassId)
{
    ThingId thingId;
    const Thing::ThingError error = manager.addConfiguredThing(
            thingClassId, QStringLiteral("Garage"), {Param(S::evChargerSerialNumberParamTypeId, QStringLiteral("SN-1"))},
            &thingId);
    return error == Thing::ThingErrorNoError ? manager.findConfiguredThing(thingId) : nullptr;
}

void TestThingManager::addAndRemoveThing()
{
    ZenqoThingManager manager(stateFile());
    // Three supported classes, each checked against its interface list: the RFID charger is the
    // only one with two interfaces.
    QCOMPARE(manager.supportedThings().count(), 3);
    QCOMPARE(manager.supportedThings().findById(S::evChargerThingClassId).interfaces(), QStringList{"evcharger"});
    QCOMPARE(manager.supportedThings().findById(S::evChargerRfidThingClassId).interfaces(),
             QStringList({"evcharger", "rfid"}));
    QCOMPARE(manager.supportedThings().findById(S::carThingClassId).interfaces(), QStringList{"electricvehicle"});

    QSignalSpy addedSpy(&manager, &ThingManager::thingAdded);
    QSignalSpy removedSpy(&manager, &ThingManager::thingRemoved);

    Thing *charger = addCharger(manager);
    QVERIFY(charger);
    QCOMPARE(addedSpy.count(), 1);
    QCOMPARE(addedSpy.at(0).at(0).value<Thing *>(), charger);
    QCOMPARE(manager.configuredThings(), Things({charger}));
    QCOMPARE(charger->name(), QStringLiteral("Garage"));
    QCOMPARE(charger->paramValue(QStringLiteral("serialNumber")), QVariant(QStringLiteral("SN-1")));
    // A new thing starts from the class defaults: unplugged and limited to 16 A.
    // chargingAdvancesMeter relies on that 16 A.
    QCOMPARE(charger->stateValue(QStringLiteral("pluggedIn")), QVariant(false));
    QCOMPARE(charger->stateValue(QStringLiteral("maxChargingCurrent")), QVariant(16.0));

    // Listeners of thingRemoved may still use the thing; it goes away on the event loop.
    QString nameSeenOnRemoval;
    // The lambda runs during removeConfiguredThing's emission. Reading the name there shows the
    // thing object is still alive when listeners hear of the removal.
    connect(&manager, &ThingManager::thingRemoved, this, [&]() { nameSeenOnRemoval = charger->name(); });
    QSignalSpy destroyedSpy(charger, &QObject::destroyed);
    const ThingId chargerId = charger->id();
    QCOMPARE(manager.removeConfiguredThing(chargerId), Thing::ThingErrorNoError);
    QCOMPARE(removedSpy.count(), 1);
    QCOMPARE(removedSpy.at(0).at(0).value<ThingId>(), chargerId);
    QCOMPARE(nameSeenOnRemoval, QStringLiteral("Garage"));
    QVERIFY(!manager.findConfiguredThing(chargerId));
    QVERIFY(manager.configuredThings().isEmpty());
    // Deletion is deferred, so the QTRY macro spins the event loop for up to 5 s until destroyed
    // fires. From here on, charger is dangling and is not dereferenced.
    QTRY_COMPARE_WITH_TIMEOUT(destroyedSpy.count(), 1, 5000);

    // A second removal of the same id reports not found and emits no further thingRemoved.
    QCOMPARE(manager.removeConfiguredThing(chargerId), Thing::ThingErrorThingNotFound);
    QCOMPARE(removedSpy.count(), 1);
}

void TestThingManager::addThingErrors_data()
{
    QTest::addColumn<ThingClassId>("thingClassId");
    QTest::addColumn<ParamList>("params");
    QTest::addColumn<Thing::ThingError>("expected");

    const Param serial(S::evChargerSerialNumberParamTypeId, QStringLiteral("SN-1"));
    // createUuid gives a class id that no supported class has.
    QTest::newRow("unknown class") << ThingClassId::createUuid() << ParamList{serial}
                                   << Thing::ThingErrorThingClassNotFound;
    QTest::newRow("unknown param") << S::evChargerThingClassId
                                   << ParamList{serial, Param(ParamTypeId::createUuid(), 1)}
                                   << Thing::ThingErrorInvalidParameter;
    // The serial number is a string param, so an int is rejected rather than converted.
    QTest::newRow("number for string") << S::evChargerThingClassId
                                       << ParamList{Param(S::evChargerSerialNumberParamTypeId, 42)}
                                       << Thing::ThingErrorInvalidParameter;
    // Passing the same param twice is invalid, even with an identical value.
    QTest::newRow("param twice") << S::evChargerThingClassId << ParamList{serial, serial}
                                 << Thing::ThingErrorInvalidParameter;
    // With no params at all, the RFID class reports a missing parameter, so its serial number is
    // required.
    QTest::newRow("missing serial") << S::evChargerRfidThingClassId << ParamList() << Thing::ThingErrorMissingParameter;
}

void TestThingManager::addThingErrors()
{
    QFETCH(ThingClassId, thingClassId);
    QFETCH(ParamList, params);
    QFETCH(Thing::ThingError, expected);

    ZenqoThingManager manager(stateFile());
    QSignalSpy addedSpy(&manager, &ThingManager::thingAdded);
    ThingId thingId;
    QCOMPARE(manager.addConfiguredThing(thingClassId, QStringLiteral("Bad"), params, &thingId), expected);
    // On every failure the out id is left null and no thing or signal appears.
    QVERIFY(thingId.isNull());
    QCOMPARE(addedSpy.count(), 0);
    QVERIFY(manager.configuredThings().isEmpty());
    // A failed add writes nothing to disk.
    QVERIFY(!QFile::exists(stateFile()));
}

void TestThingManager::executeActionErrors_data()
{
    // When true, the action targets a random thing id instead of the added charger.
    QTest::addColumn<bool>("unknownThing");
    QTest::addColumn<ActionTypeId>("actionTypeId");
    QTest::addColumn<ParamList>("params");
    QTest::addColumn<Thing::ThingError>("expected");

    // State type ids double as action type ids for writable states, matching stateAction.
    const ActionTypeId pluggedIn = S::evChargerPluggedInStateTypeId;
    QTest::newRow("unknown thing") << true << pluggedIn << ParamList{Param(pluggedIn, true)}
                                   << Thing::ThingErrorThingNotFound;
    QTest::newRow("unknown action") << false << ActionTypeId::createUuid() << ParamList()
                                    << Thing::ThingErrorActionTypeNotFound;
    // Session energy can be read but not written, so the manager finds no action type for it.
    QTest::newRow("read-only state") << false << S::evChargerSessionEnergyStateTypeId
                                     << ParamList{Param(S::evChargerSessionEnergyStateTypeId, 5.0)}
                                     << Thing::ThingErrorActionTypeNotFound;
    // The RFID charger has chargingEnabled instead of power (see chargingAdvancesMeter_data), so
    // power is not an action of its class.
    QTest::newRow("power on the RFID charger") << false << S::evChargerPowerStateTypeId
                                               << ParamList{Param(S::evChargerPowerStateTypeId, true)}
                                               << Thing::ThingErrorActionTypeNotFound;
    // An id from the car class is not an action of the charger's class.
    QTest::newRow("car action") << false << S::carCapacityStateTypeId
                                << ParamList{Param(S::carCapacityStateTypeId, 60.0)}
                                << Thing::ThingErrorActionTypeNotFound;
    QTest::newRow("missing param") << false << pluggedIn << ParamList() << Thing::ThingErrorMissingParameter;
    QTest::newRow("unknown param") << false << pluggedIn
                                   << ParamList{Param(pluggedIn, true), Param(ParamTypeId::createUuid(), true)}
                                   << Thing::ThingErrorInvalidParameter;
    // A string is not converted to bool, and below that an int is not converted to a string.
    QTest::newRow("string for bool") << false << pluggedIn << ParamList{Param(pluggedIn, QStringLiteral("true"))}
                                     << Thing::ThingErrorInvalidParameter;
    QTest::newRow("number for string") << false << S::evChargerAuthorizedUsernameStateTypeId
                                       << ParamList{Param(S::evChargerAuthorizedUsernameStateTypeId, 7)}
                                       << Thing::ThingErrorInvalidParameter;
    // These rows check the maxChargingCurrent range: 32.5 lies above it and 5 below it, while 10
    // and 16 are accepted elsewhere.
    QTest::newRow("current above maximum") << false << S::evChargerMaxChargingCurrentStateTypeId
                                           << ParamList{Param(S::evChargerMaxChargingCurrentStateTypeId, 32.5)}
                                           << Thing::ThingErrorInvalidParameter;
    QTest::newRow("current below minimum") << false << S::evChargerMaxChargingCurrentStateTypeId
                                           << ParamList{Param(S::evChargerMaxChargingCurrentStateTypeId, 5)}
                                           << Thing::ThingErrorInvalidParameter;
    // The energy meter rejects negative values.
    QTest::newRow("negative meter") << false << S::evChargerTotalEnergyConsumedStateTypeId
                                    << ParamList{Param(S::evChargerTotalEnergyConsumedStateTypeId, -0.5)}
                                    << Thing::ThingErrorInvalidParameter;
}

void TestThingManager::executeActionErrors()
{
    QFETCH(bool, unknownThing);
    QFETCH(ActionTypeId, actionTypeId);
    QFETCH(ParamList, params);
    QFETCH(Thing::ThingError, expected);

    ZenqoThingManager manager(stateFile());
    // The RFID class is used because it has the authorizedUsername state and lacks power, which
    // several rows depend on.
    Thing *charger = addCharger(manager, S::evChargerRfidThingClassId);
    QVERIFY(charger);
    // State values and file bytes are recorded before the failing action so both can be compared
    // afterwards.
    const QVariantMap statesBefore = stateSnapshot(charger);
    const QByteArray fileBefore = readFile(stateFile());

    QSignalSpy executedSpy(&manager, &ThingManager::actionExecuted);
    QSignalSpy stateSpy(&manager, &ThingManager::thingStateChanged);
    Action action(actionTypeId, unknownThing ? ThingId::createUuid() : charger->id(), params);
    action.setActorUsername(QStringLiteral("mallory"));
    QCOMPARE(manager.executeAction(action), expected);

    // actionExecuted fires once even for a rejected action, carrying the request with its actor
    // and the same error code that executeAction returned.
    QCOMPARE(executedSpy.count(), 1);
    const Action reported = executedSpy.at(0).at(0).value<Action>();
    QCOMPARE(reported.thingId(), action.thingId());
    QCOMPARE(reported.actionTypeId(), actionTypeId);
    QCOMPARE(reported.actorUsername(), QStringLiteral("mallory"));
    QCOMPARE(executedSpy.at(0).at(1).value<Thing::ThingError>(), expected);

    // A rejected action changes no state and emits no thingStateChanged.
    QCOMPARE(stateSpy.count(), 0);
    QCOMPARE(stateSnapshot(charger), statesBefore);
    // File writes happen on the event loop (see thingsSurviveRestart), so pending events are
    // processed first; otherwise a late write could go unnoticed.
    QCoreApplication::processEvents();
    QCOMPARE(readFile(stateFile()), fileBefore);
}

void TestThingManager::executeActionCarriesActor()
{
    ZenqoThingManager manager(stateFile());
    Thing *charger = addCharger(manager, S::evChargerRfidThingClassId);
    QVERIFY(charger);

    QSignalSpy executedSpy(&manager, &ThingManager::actionExecuted);
    QSignalSpy stateSpy(&manager, &ThingManager::thingStateChanged);
    Action action = stateAction(charger->id(), S::evChargerChargingEnabledStateTypeId, true);
    action.setActorUsername(QStringLiteral("alice"));
    action.setActorDisplayName(QStringLiteral("Alice Example"));
    action.setSourceName(QStringLiteral("Mobile app"));
    QCOMPARE(manager.executeAction(action), Thing::ThingErrorNoError);

    // A successful write emits exactly one thingStateChanged, with the thing, the state type id
    // and the new value.
    QCOMPARE(stateSpy.count(), 1);
    QCOMPARE(stateSpy.at(0).at(0).value<Thing *>(), charger);
    QCOMPARE(stateSpy.at(0).at(1).value<StateTypeId>(), S::evChargerChargingEnabledStateTypeId);
    QCOMPARE(stateSpy.at(0).at(2), QVariant(true));
    QCOMPARE(charger->stateValue(QStringLiteral("chargingEnabled")), QVariant(true));

    QCOMPARE(executedSpy.count(), 1);
    const Action executed = executedSpy.at(0).at(0).value<Action>();
    QCOMPARE(executedSpy.at(0).at(1).value<Thing::ThingError>(), Thing::ThingErrorNoError);
    QCOMPARE(executed.thingId(), charger->id());
    QCOMPARE(executed.actionTypeId(), S::evChargerChargingEnabledStateTypeId);
    // The parameter, username, display name and source name pass unchanged from the request into
    // the signal.
    QCOMPARE(executed.paramValue(S::evChargerChargingEnabledStateTypeId), QVariant(true));
    QCOMPARE(executed.actorUsername(), QStringLiteral("alice"));
    QCOMPARE(executed.actorDisplayName(), QStringLiteral("Alice Example"));
    QCOMPARE(executed.sourceName(), QStringLiteral("Mobile app"));
}

void TestThingManager::chargingAdvancesMeter_data()
{
    QTest::addColumn<ThingClassId>("thingClassId");
    QTest::addColumn<StateTypeId>("enableStateTypeId");

    // Each charger class has its own switch: power for the plain charger, chargingEnabled for the
    // RFID charger.
    QTest::newRow("evCharger") << S::evChargerThingClassId << S::evChargerPowerStateTypeId;
    QTest::newRow("evChargerRfid") << S::evChargerRfidThingClassId << S::evChargerChargingEnabledStateTypeId;
}

void TestThingManager::chargingAdvancesMeter()
{
    QFETCH(ThingClassId, thingClassId);
    QFETCH(StateTypeId, enableStateTypeId);

    ZenqoThingManager manager(stateFile());
    // One tick is then one hour of charging: the energy of a tick is the charging power in kW.
    manager.simulation()->setTickInterval(3600 * 1000);
    Thing *charger = addCharger(manager, thingClassId);
    QVERIFY(charger);
    auto total = [charger]() { return charger->stateValue(S::evChargerTotalEnergyConsumedStateTypeId).toDouble(); };
    auto session = [charger]() { return charger->stateValue(S::evChargerSessionEnergyStateTypeId).toDouble(); };
    auto power = [charger]() { return charger->stateValue(S::evChargerCurrentPowerStateTypeId).toDouble(); };

    // Presetting the meter to 100 gives a known starting point for the sums below.
    QVERIFY(setState(manager, charger, S::evChargerTotalEnergyConsumedStateTypeId, 100.0));
    // Enabled but unplugged: the power stays 0 and a tick adds nothing.
    QVERIFY(setState(manager, charger, enableStateTypeId, true));
    manager.simulation()->tick();
    QCOMPARE(power(), 0.0);
    QCOMPARE(total(), 100.0);

    QVERIFY(setState(manager, charger, S::evChargerPluggedInStateTypeId, true));
    // Once plugged in and enabled, the power is 16 A × 230 V × 3 = 11040 W.
    QCOMPARE(power(), 16 * 230.0 * 3);
    manager.simulation()->tick();
    // One one-hour tick at 11.04 kW adds 11.04: 100 + 11.04 = 111.04, and the session holds 11.04.
    QCOMPARE(total(), 111.04);
    QCOMPARE(session(), 11.04);

    // A whole number, as JSON clients send it, is fine for a double state.
    QVERIFY(setState(manager, charger, S::evChargerMaxChargingCurrentStateTypeId, 10));
    // The new limit applies at once: 10 A × 230 V × 3 = 6900 W.
    QCOMPARE(power(), 6900.0);
    manager.simulation()->tick();
    // 111.04 + 6.9 = 117.94, and the session grows from 11.04 to 17.94.
    QCOMPARE(total(), 117.94);
    QCOMPARE(session(), 17.94);

    // Switching off with the cable still in drops the power to 0, and the meter holds.
    QVERIFY(setState(manager, charger, enableStateTypeId, false));
    QCOMPARE(power(), 0.0);
    manager.simulation()->tick();
    QCOMPARE(total(), 117.94);

    QVERIFY(setState(manager, charger, enableStateTypeId, true));
    // Enabled again but unplugged: no power, and the finished session keeps its 17.94 until the
    // next plug-in.
    QVERIFY(setState(manager, charger, S::evChargerPluggedInStateTypeId, false));
    QCOMPARE(power(), 0.0);
    manager.simulation()->tick();
    QCOMPARE(total(), 117.94);
    QCOMPARE(session(), 17.94);

    // Plugging in starts a new session, so session energy resets to 0 before any tick. The 10 A
    // limit is kept, giving 6900 W again.
    QVERIFY(setState(manager, charger, S::evChargerPluggedInStateTypeId, true));
    QCOMPARE(session(), 0.0);
    QCOMPARE(power(), 6900.0);
    manager.simulation()->tick();
    // 117.94 + 6.9 = 124.84, while the session counts only the 6.9 since plug-in.
    QCOMPARE(total(), 124.84);
    QCOMPARE(session(), 6.9);
}

void TestThingManager::timerAdvancesMeterWhileCharging()
{
    ZenqoThingManager manager(stateFile());
    // A 10 ms interval lets the simulation timer drive ticks on its own.
    manager.simulation()->setTickInterval(10);
    Thing *charger = addCharger(manager);
    QVERIFY(charger);
    auto total = [charger]() { return charger->stateValue(S::evChargerTotalEnergyConsumedStateTypeId).toDouble(); };

    QVERIFY(setState(manager, charger, S::evChargerPluggedInStateTypeId, true));
    QVERIFY(setState(manager, charger, S::evChargerPowerStateTypeId, true));
    // Waits up to 5 s for timer ticks to add energy. A small threshold avoids relying on how many
    // ticks ran.
    QTRY_VERIFY_WITH_TIMEOUT(total() > 0.0001, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(charger->stateValue(S::evChargerSessionEnergyStateTypeId).toDouble() > 0.0001, 5000);

    // After unplugging, about ten intervals pass with the total unchanged, so timer ticks add
    // nothing when the charger is not charging.
    QVERIFY(setState(manager, charger, S::evChargerPluggedInStateTypeId, false));
    const double stopped = total();
    QTest::qWait(100);
    QCOMPARE(total(), stopped);
}

void TestThingManager::thingsSurviveRestart()
{
    // Ids and snapshots are declared outside the scope so they outlive the first manager and can
    // be compared after the restart.
    ThingId chargerId;
    ThingId carId;
    QVariantMap chargerStates;
    QVariantMap carStates;
    {
        ZenqoThingManager manager(stateFile());
        manager.simulation()->setTickInterval(3600 * 1000);
        Thing *charger = addCharger(manager, S::evChargerRfidThingClassId);
        QVERIFY(charger);
        chargerId = charger->id();
        QCOMPARE(manager.addConfiguredThing(S::carThingClassId, QStringLiteral("Family car"), {}, &carId),
                 Thing::ThingErrorNoError);
        Thing *car = manager.findConfiguredThing(carId);
        ThingId removedId;
        // A second car, with an empty name, is added and removed. The count of 2 after the restart
        // shows that removed things are not kept in the file.
        QCOMPARE(manager.addConfiguredThing(S::carThingClassId, QString(), {}, &removedId), Thing::ThingErrorNoError);
        QCOMPARE(manager.removeConfiguredThing(removedId), Thing::ThingErrorNoError);

        QVERIFY(setState(manager, charger, S::evChargerTotalEnergyConsumedStateTypeId, 1234.5));
        QVERIFY(setState(manager, charger, S::evChargerAuthorizedUsernameStateTypeId, QStringLiteral("alice")));
        QVERIFY(setState(manager, charger, S::evChargerPluggedInStateTypeId, true));
        QVERIFY(setState(manager, charger, S::evChargerChargingEnabledStateTypeId, true));
        // A one-hour tick at 11040 W adds 11.04 to the 1234.5 preset.
        manager.simulation()->tick();
        QVERIFY(setState(manager, car, S::carPluggedInStateTypeId, true));
        // The battery level is given as a whole number.
        QVERIFY(setState(manager, car, S::carBatteryLevelStateTypeId, 80));
        chargerStates = stateSnapshot(charger);
        carStates = stateSnapshot(car);

        // What a crash would leave behind: state changes reach the file on the event loop, not only at shutdown.
        QTRY_COMPARE_WITH_TIMEOUT(storedState(stateFile(), carId, S::carPluggedInStateTypeId), QVariant(true), 5000);
    }

    // Opened only after the first manager has been destroyed, so it starts from what that manager
    // left in the file.
    ZenqoThingManager manager(stateFile());
    manager.simulation()->setTickInterval(3600 * 1000);
    // Only the charger and the named car remain; the removed car is gone.
    QCOMPARE(manager.configuredThings().count(), 2);
    Thing *charger = manager.findConfiguredThing(chargerId);
    Thing *car = manager.findConfiguredThing(carId);
    QVERIFY(charger);
    QVERIFY(car);
    QCOMPARE(charger->thingClassId(), S::evChargerRfidThingClassId);
    QCOMPARE(charger->name(), QStringLiteral("Garage"));
    QCOMPARE(charger->paramValue(QStringLiteral("serialNumber")), QVariant(QStringLiteral("SN-1")));
    QCOMPARE(car->name(), QStringLiteral("Family car"));
    QCOMPARE(stateSnapshot(charger), chargerStates);
    QCOMPARE(stateSnapshot(car), carStates);
    QCOMPARE(car->stateValue(QStringLiteral("pluggedIn")), QVariant(true));
    // 1234.5 + 11.04 from the tick before shutdown, restored as stored.
    QCOMPARE(charger->stateValue(QStringLiteral("totalEnergyConsumed")), QVariant(1234.5 + 11.04));

    // The restored charger goes on charging where it stopped, in the same session.
    manager.simulation()->tick();
    // Plugged-in and enabled are restored too, so the next tick adds another 11.04. The total
    // reaches 1234.5 + 22.08, and the session continues to 22.08 rather than restarting.
    QCOMPARE(charger->stateValue(QStringLiteral("totalEnergyConsumed")).toDouble(), 1234.5 + 2 * 11.04);
    QCOMPARE(charger->stateValue(QStringLiteral("sessionEnergy")).toDouble(), 2 * 11.04);
}

void TestThingManager::corruptStateFileIsKept_data()
{
    QTest::addColumn<QByteArray>("content");

    // Rows cover truncated JSON, non-JSON bytes, an empty file, a wrong top-level type, a wrong
    // type for things, and a version other than the 1 written elsewhere.
    QTest::newRow("cut off") << QByteArray(R"({"version": 1, "things": [{"id": "7c1a)");
    // The length is given explicitly because the literal holds a zero byte, where the char-pointer
    // constructor would stop.
    QTest::newRow("binary") << QByteArray("\x00\xff\xfe garbage", 12);
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("list instead of object") << QByteArray("[]");
    QTest::newRow("things not a list") << QByteArray(R"({"version": 1, "things": {}})");
    QTest::newRow("newer version") << QByteArray(R"({"version": 2, "things": []})");
}

void TestThingManager::corruptStateFileIsKept()
{
    QFETCH(QByteArray, content);
    writeFile(stateFile(), content);

    {
        // An unloadable file yields no things. The check after this scope shows that opening and
        // closing a manager leaves the file's bytes as they were.
        ZenqoThingManager manager(stateFile());
        QVERIFY(manager.configuredThings().isEmpty());
    }
    QCOMPARE(readFile(stateFile()), content);

    ThingId carId;
    {
        // The first change makes the manager write a new file, and the old content is moved aside
        // at that point.
        ZenqoThingManager manager(stateFile());
        QCOMPARE(manager.addConfiguredThing(S::carThingClassId, QStringLiteral("Car"), {}, &carId),
                 Thing::ThingErrorNoError);
    }

    // Exactly one things.json.corrupt-* file must exist, holding the original bytes unchanged; the
    // new file then loads with just the car.
    const QStringList movedAside = QDir(m_dir->path()).entryList({QStringLiteral("things.json.corrupt-*")});
    QCOMPARE(movedAside.count(), 1);
    QCOMPARE(readFile(m_dir->filePath(movedAside.first())), content);

    ZenqoThingManager manager(stateFile());
    QCOMPARE(manager.configuredThings().count(), 1);
    QVERIFY(manager.findConfiguredThing(carId));
}

void TestThingManager::unloadableEntriesAreKept()
{
    // A loadable car entry built by hand in the file's layout: id, class id, name, params, and
    // states keyed by state type id.
    const QString carId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QJsonObject car{
        {"id", carId},
        {"thingClassId", S::carThingClassId.toString(QUuid::WithoutBraces)},
        {"name", "Car"},
        {"params", QJsonObject()},
        {"states", QJsonObject{{S::carPluggedInStateTypeId.toString(QUuid::WithoutBraces), true}}},
    };
    // Each unloadable variant is copied from the car and changed once: an unknown class, a charger
    // class with no serial, the car's own id with another name, and a bare number instead of an
    // object.
    QJsonObject unknownClass = car;
    unknownClass.insert("id", QUuid::createUuid().toString(QUuid::WithoutBraces));
    unknownClass.insert("thingClassId", QUuid::createUuid().toString(QUuid::WithoutBraces));
    QJsonObject chargerWithoutSerial = car;
    chargerWithoutSerial.insert("id", QUuid::createUuid().toString(QUuid::WithoutBraces));
    chargerWithoutSerial.insert("thingClassId", S::evChargerThingClassId.toString(QUuid::WithoutBraces));
    QJsonObject sameId = car;
    sameId.insert("name", "Second car with the same id");
    const QJsonArray unloadable{unknownClass, chargerWithoutSerial, sameId, 42};

    // The good car comes first, so the duplicate follows it. The loaded name "Car" shows that the
    // first entry with an id wins.
    QJsonArray things{car};
    for (const QJsonValue &entry : unloadable)
        things.append(entry);
    writeFile(stateFile(), QJsonDocument(QJsonObject{{"version", 1}, {"things", things}}).toJson());

    {
        ZenqoThingManager manager(stateFile());
        // Only the good car loads; the other four entries are skipped.
        QCOMPARE(manager.configuredThings().count(), 1);
        Thing *loaded = manager.findConfiguredThing(QUuid(carId));
        QVERIFY(loaded);
        QCOMPARE(loaded->name(), QStringLiteral("Car"));
        QCOMPARE(loaded->stateValue(S::carPluggedInStateTypeId), QVariant(true));
        // Changing a state forces the manager to rewrite the file.
        QVERIFY(setState(manager, loaded, S::carBatteryLevelStateTypeId, 90));
    }

    // The rewritten file still holds every unloadable entry, each compared as exact JSON, next to
    // the updated car. QVERIFY2 prints any entry that went missing.
    const QJsonArray written = QJsonDocument::fromJson(readFile(stateFile())).object().value("things").toArray();
    QCOMPARE(written.count(), 1 + unloadable.count());
    for (const QJsonValue &entry : unloadable)
        QVERIFY2(written.contains(entry), qPrintable(QJsonDocument(QJsonArray{entry}).toJson()));
    // A fresh manager reads back the car's new battery level from the rewritten entry.
    QCOMPARE(storedState(stateFile(), QUuid(carId), S::carBatteryLevelStateTypeId), QVariant(90));
}

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication. The .moc include is needed because
// the Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestThingManager)
#include "testthingmanager.moc"
