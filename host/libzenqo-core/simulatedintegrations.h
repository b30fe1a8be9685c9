#ifndef SIMULATEDINTEGRATIONS_H
#define SIMULATEDINTEGRATIONS_H

#include "thing.h"

#include <QList>
#include <QObject>
#include <QTimer>

// The simulated devices of the host stand-in: an EV charger, an EV charger with
// an RFID reader and a car, and the simulation that drives their meters.
//
// The ids are fixed, so tests, JSON-RPC clients and a person using the daemon
// can name them:
// - Every writable state has an action type with the same id and name as the
//   state, taking one param whose id and name are again those of the state.
//   Plugging a car in is the action "pluggedIn" (id evChargerPluggedInStateTypeId)
//   with the param "pluggedIn" (same id) set to true.
// - The two charger classes share the ids of the states they have in common.
//   The plain charger enables charging with "power", the RFID charger with
//   "chargingEnabled".
//
// While a charger is plugged in and enabled it charges with
// maxChargingCurrent * 230 V * 3 phases; every tick adds the energy of that
// power over one tick interval to "totalEnergyConsumed" and "sessionEnergy".
// Plugging in starts a new session ("sessionEnergy" back to 0).
class SimulatedIntegrations : public QObject
{
    Q_OBJECT
public:
    // Thing classes.
    static inline const ThingClassId evChargerThingClassId{"938c7a1d-081c-49c1-9397-92b9ee3eb7b8"};
    static inline const ThingClassId evChargerRfidThingClassId{"27aed158-32a5-4089-938a-d3ee166268fc"};
    static inline const ThingClassId carThingClassId{"b986fba6-4c6b-478e-89a1-9b3f94491792"};

    // Param of both charger classes: "serialNumber" (string, required).
    static inline const ParamTypeId evChargerSerialNumberParamTypeId{"cc19d80b-9933-4a3b-82ef-4eaa830a98c7"};

    // States of both charger classes ("power" only on evCharger, "chargingEnabled"
    // and the three "authorized..." states only on evChargerRfid). (w) = writable.
    static inline const StateTypeId evChargerConnectedStateTypeId{"1097aa7f-4a42-4f19-96a6-5a0801172149"};           // bool
    static inline const StateTypeId evChargerPluggedInStateTypeId{"4da61bc6-4cff-4005-967b-63806cf61615"};           // bool (w)
    static inline const StateTypeId evChargerPowerStateTypeId{"e9e5ea5d-b855-44f8-a7c1-dbfd574ab735"};               // bool (w)
    static inline const StateTypeId evChargerChargingEnabledStateTypeId{"e30e75c3-131c-49fb-a238-5436e2103395"};     // bool (w)
    static inline const StateTypeId evChargerMaxChargingCurrentStateTypeId{"f843a71a-7a88-4970-95e7-855fef73d94c"};  // double A, 6..32 (w)
    static inline const StateTypeId evChargerCurrentPowerStateTypeId{"094d7f2c-1161-4239-afd7-ec2ffa413090"};        // double W
    static inline const StateTypeId evChargerSessionEnergyStateTypeId{"c9f75e90-60c3-4d1c-a842-73ce745bf570"};       // double kWh
    static inline const StateTypeId evChargerTotalEnergyConsumedStateTypeId{"34087f08-f07d-45ac-a3e7-357d1b642f8c"}; // double kWh, >= 0 (w)
    static inline const StateTypeId evChargerAuthorizedUsernameStateTypeId{"de4b4796-9e2a-4155-a107-4a7b3621330d"};  // string (w)
    static inline const StateTypeId evChargerAuthorizedDisplayNameStateTypeId{"fa585606-db2f-4126-aeef-ccb8344cce41"}; // string (w)
    static inline const StateTypeId evChargerAuthorizedTagHashStateTypeId{"0fc9b480-85e4-42a0-9aee-555d34307ae0"};   // string (w)

    // States of the car.
    static inline const StateTypeId carBatteryLevelStateTypeId{"121f58de-1926-40bb-a1d7-ca9b346f2f34"}; // int %, 0..100 (w)
    static inline const StateTypeId carCapacityStateTypeId{"467c4f84-2430-4a20-895e-89949ed06f93"};     // double kWh, > 0 (w)
    static inline const StateTypeId carPluggedInStateTypeId{"321833e4-c118-45d7-b552-f8b898137916"};    // bool (w)

    static constexpr double chargingVoltage = 230.0;
    static constexpr int chargingPhases = 3;
    static constexpr int defaultTickInterval = 1000;

    explicit SimulatedIntegrations(QObject *parent = nullptr);

    static ThingClasses thingClasses();
    static ThingClass evChargerThingClass();
    static ThingClass evChargerRfidThingClass();
    static ThingClass carThingClass();

    // Starts simulating a thing of one of the classes above; a thing of
    // another class is ignored. A thing stops being simulated when it is
    // removed or destroyed.
    void addThing(Thing *thing);
    void removeThing(Thing *thing);

    // The simulated time of one tick, in milliseconds. The timer ticks at this
    // interval while any charger charges.
    int tickInterval() const;
    void setTickInterval(int msec);

    // Advances every charging charger by one tick interval.
    void tick();

private:
    static bool isCharger(const Thing *thing);
    static bool isCharging(const Thing *thing);
    void onThingStateValueChanged(Thing *thing, const StateTypeId &stateTypeId, const QVariant &value);
    void updateChargingPower(Thing *thing);
    void updateTimer();
    static StateTypeId chargingEnabledStateTypeId(const Thing *thing);

    QList<Thing *> m_chargers;
    QTimer m_timer;
};

#endif // SIMULATEDINTEGRATIONS_H
