/*
 * Builds the thing classes for the simulated chargers and car from compact state rows, and
 * simulates charging for the charger things handed to addThing. makeThingClass turns StateSpec
 * rows into state types and derives one setter action for each writable state. When a tracked
 * charger's plug, enable or current state changes, updateChargingPower recomputes its currentPower
 * and starts or stops the shared timer. Each tick then adds the energy of that power over one
 * interval to the total and session meters of every charging charger. Only the two charger classes
 * are tracked; the car class is defined here but has no simulation.
 */
#include "simulatedintegrations.h"
#include "hostlogging.h"

namespace {

// One row per state, filled by aggregate initialization in field order. Rows can stop after
// defaultValue, after writable or after minValue; for example, {..., QMetaType::Bool, false, true}
// means default false and writable.
struct StateSpec
{
    StateTypeId id;
    QString name;
    QString displayName;
    QMetaType::Type type;
    QVariant defaultValue;
    bool writable = false;
    // An invalid QVariant leaves that bound unset.
    QVariant minValue = QVariant();
    QVariant maxValue = QVariant();
};

StateType makeStateType(const StateSpec &spec)
{
    StateType stateType(spec.id, spec.name, spec.type, spec.defaultValue);
    stateType.setDisplayName(spec.displayName);
    stateType.setWritable(spec.writable);
    stateType.setMinValue(spec.minValue);
    stateType.setMaxValue(spec.maxValue);
    return stateType;
}

// Each writable state is set through an action of the same id and name, whose
// only param again has that id and name.
ActionTypes actionTypesOf(const StateTypes &stateTypes)
{
    ActionTypes actionTypes;
    for (const StateType &stateType : stateTypes) {
        if (!stateType.writable())
            continue;
        // The param reuses the state's id and name, so the state, the action and the param share
        // one id and one name.
        ParamType paramType(stateType.id(), stateType.name(), stateType.type());
        paramType.setDisplayName(stateType.displayName());
        ActionType actionType(stateType.id(), stateType.name(), {paramType});
        // For example, "Maximum charging current" gives the action display name "Set maximum
        // charging current".
        actionType.setDisplayName(QStringLiteral("Set ") + stateType.displayName().toLower());
        actionTypes.append(actionType);
    }
    return actionTypes;
}

ThingClass makeThingClass(const ThingClassId &id, const QString &name, const QString &displayName,
                          const QStringList &interfaces, const ParamTypes &paramTypes,
                          const QList<StateSpec> &states)
{
    StateTypes stateTypes;
    for (const StateSpec &spec : states)
        stateTypes.append(makeStateType(spec));

    ThingClass thingClass(id, name);
    thingClass.setDisplayName(displayName);
    thingClass.setInterfaces(interfaces);
    thingClass.setParamTypes(paramTypes);
    thingClass.setStateTypes(stateTypes);
    // The actions are derived from the finished state types, so a state's writable flag alone
    // decides whether it gets an action.
    thingClass.setActionTypes(actionTypesOf(stateTypes));
    return thingClass;
}

ParamTypes chargerParamTypes()
{
    ParamType serialNumber(SimulatedIntegrations::evChargerSerialNumberParamTypeId, QStringLiteral("serialNumber"),
                           QMetaType::QString);
    serialNumber.setDisplayName(QStringLiteral("Serial number"));
    return {serialNumber};
}

// The states of both chargers; they differ only in the name of the state that enables charging.
QList<StateSpec> chargerStates(const StateSpec &chargingEnabled)
{
    using S = SimulatedIntegrations;
    // Shared rows: "connected" is read-only with default true; "pluggedIn" is writable with
    // default false; "maxChargingCurrent" defaults to 16 A within 6 to 32; "currentPower" and
    // "sessionEnergy" are read-only; "totalEnergyConsumed" is writable with only a lower bound of
    // 0.
    return {
        {S::evChargerConnectedStateTypeId, QStringLiteral("connected"), QStringLiteral("Connected"),
         QMetaType::Bool, true},
        {S::evChargerPluggedInStateTypeId, QStringLiteral("pluggedIn"), QStringLiteral("Plugged in"),
         QMetaType::Bool, false, true},
        chargingEnabled,
        {S::evChargerMaxChargingCurrentStateTypeId, QStringLiteral("maxChargingCurrent"),
         QStringLiteral("Maximum charging current"), QMetaType::Double, 16.0, true, 6.0, 32.0},
        {S::evChargerCurrentPowerStateTypeId, QStringLiteral("currentPower"), QStringLiteral("Current power"),
         QMetaType::Double, 0.0},
        {S::evChargerSessionEnergyStateTypeId, QStringLiteral("sessionEnergy"), QStringLiteral("Session energy"),
         QMetaType::Double, 0.0},
        {S::evChargerTotalEnergyConsumedStateTypeId, QStringLiteral("totalEnergyConsumed"),
         QStringLiteral("Total energy consumed"), QMetaType::Double, 0.0, true, 0.0},
    };
}

} // namespace

SimulatedIntegrations::SimulatedIntegrations(QObject *parent)
    : QObject(parent)
{
    m_timer.setInterval(defaultTickInterval);
    connect(&m_timer, &QTimer::timeout, this, &SimulatedIntegrations::tick);
}

ThingClasses SimulatedIntegrations::thingClasses()
{
    return {evChargerThingClass(), evChargerRfidThingClass(), carThingClass()};
}

ThingClass SimulatedIntegrations::evChargerThingClass()
{
    // The plain charger's enable state is named "power", but it is displayed as "Charging
    // enabled", like the RFID charger's state.
    const StateSpec power{evChargerPowerStateTypeId, QStringLiteral("power"), QStringLiteral("Charging enabled"),
                          QMetaType::Bool, false, true};
    return makeThingClass(evChargerThingClassId, QStringLiteral("evCharger"), QStringLiteral("Simulated EV charger"),
                          {QStringLiteral("evcharger")}, chargerParamTypes(), chargerStates(power));
}

ThingClass SimulatedIntegrations::evChargerRfidThingClass()
{
    const StateSpec chargingEnabled{evChargerChargingEnabledStateTypeId, QStringLiteral("chargingEnabled"),
                                    QStringLiteral("Charging enabled"), QMetaType::Bool, false, true};
    // After the shared states, the RFID class adds three writable string states that default to
    // empty.
    QList<StateSpec> states = chargerStates(chargingEnabled);
    states.append({evChargerAuthorizedUsernameStateTypeId, QStringLiteral("authorizedUsername"),
                   QStringLiteral("Authorized user name"), QMetaType::QString, QString(), true});
    states.append({evChargerAuthorizedDisplayNameStateTypeId, QStringLiteral("authorizedDisplayName"),
                   QStringLiteral("Authorized display name"), QMetaType::QString, QString(), true});
    states.append({evChargerAuthorizedTagHashStateTypeId, QStringLiteral("authorizedTagHash"),
                   QStringLiteral("Authorized tag hash"), QMetaType::QString, QString(), true});
    return makeThingClass(evChargerRfidThingClassId, QStringLiteral("evChargerRfid"),
                          QStringLiteral("Simulated EV charger with RFID reader"),
                          {QStringLiteral("evcharger"), QStringLiteral("rfid")}, chargerParamTypes(), states);
}

ThingClass SimulatedIntegrations::carThingClass()
{
    const QList<StateSpec> states{
        {carBatteryLevelStateTypeId, QStringLiteral("batteryLevel"), QStringLiteral("Battery level"),
         QMetaType::Int, 50, true, 0, 100},
        // A capacity of 0 kWh would make every charge estimate divide by zero.
        {carCapacityStateTypeId, QStringLiteral("capacity"), QStringLiteral("Capacity"),
         QMetaType::Double, 50.0, true, 1.0},
        {carPluggedInStateTypeId, QStringLiteral("pluggedIn"), QStringLiteral("Plugged in"),
         QMetaType::Bool, false, true},
    };
    return makeThingClass(carThingClassId, QStringLiteral("car"), QStringLiteral("Simulated car"),
                          {QStringLiteral("electricvehicle")}, ParamTypes(), states);
}

void SimulatedIntegrations::addThing(Thing *thing)
{
    // Things that are not chargers, including cars, are ignored, and so is a repeated add, which
    // would otherwise connect the signals twice.
    if (!isCharger(thing) || m_chargers.contains(thing))
        return;

    m_chargers.append(thing);
    // stateValueChanged carries only the state id and value, so the lambda captures the thing in
    // order to pass it on.
    connect(thing, &Thing::stateValueChanged, this,
            [this, thing](const StateTypeId &stateTypeId, const QVariant &value) {
                onThingStateValueChanged(thing, stateTypeId, value);
            });
    // With this object as context, both connections end if the simulation is destroyed first.
    connect(thing, &QObject::destroyed, this, [this, thing]() { removeThing(thing); });
    // Sets currentPower from the thing's present states, so a charger added while already plugged
    // in and enabled starts charging and starts the timer right away.
    updateChargingPower(thing);
}

void SimulatedIntegrations::removeThing(Thing *thing)
{
    // removeAll returns the number of entries removed; 0 means the thing was not tracked, so there
    // is nothing to disconnect.
    if (m_chargers.removeAll(thing) == 0)
        return;
    // Drops every connection from the thing to this object, which covers both lambdas made in
    // addThing.
    disconnect(thing, nullptr, this, nullptr);
    // The removed charger may have been the last one charging, so the timer may need to stop.
    updateTimer();
}

int SimulatedIntegrations::tickInterval() const
{
    return m_timer.interval();
}

void SimulatedIntegrations::setTickInterval(int msec)
{
    // Values below 1 ms become 1 ms.
    m_timer.setInterval(qMax(1, msec));
}

void SimulatedIntegrations::tick()
{
    // With 1000 ms this is 1/3600 h. At 16 A × 230 V × 3 = 11040 W, each tick adds 11.04 kW ×
    // 1/3600 h ≈ 0.00307 kWh.
    const double hours = m_timer.interval() / 3600000.0;
    // A listener of the state changes may remove a charger while we go through them.
    const QList<Thing *> chargers = m_chargers;
    for (Thing *thing : chargers) {
        // Chargers removed by a listener during an earlier setStateValue in this loop are skipped.
        if (!m_chargers.contains(thing) || !isCharging(thing))
            continue;
        // currentPower is in W; dividing by 1000 gives kW, and multiplying by hours gives kWh.
        const double energy = thing->stateValue(evChargerCurrentPowerStateTypeId).toDouble() / 1000.0 * hours;
        const double total = thing->stateValue(evChargerTotalEnergyConsumedStateTypeId).toDouble();
        const double session = thing->stateValue(evChargerSessionEnergyStateTypeId).toDouble();
        thing->setStateValue(evChargerTotalEnergyConsumedStateTypeId, total + energy);
        // Checked again because setting the total can notify a listener that removes this charger.
        if (m_chargers.contains(thing))
            thing->setStateValue(evChargerSessionEnergyStateTypeId, session + energy);
    }
}

bool SimulatedIntegrations::isCharger(const Thing *thing)
{
    // A null thing is not a charger.
    return thing && (thing->thingClassId() == evChargerThingClassId
                     || thing->thingClassId() == evChargerRfidThingClassId);
}

bool SimulatedIntegrations::isCharging(const Thing *thing)
{
    // The enable state is looked up by class, because the two charger classes use different state
    // ids.
    return isCharger(thing) && thing->stateValue(evChargerPluggedInStateTypeId).toBool()
           && thing->stateValue(chargingEnabledStateTypeId(thing)).toBool();
}

void SimulatedIntegrations::onThingStateValueChanged(Thing *thing, const StateTypeId &stateTypeId,
                                                     const QVariant &value)
{
    if (stateTypeId == evChargerPluggedInStateTypeId) {
        if (value.toBool()) {
            qCDebug(dcThing()) << "Simulated car plugged into" << thing->name();
            // The session is reset before the power is recomputed, so the new session's energy
            // starts from 0.
            thing->setStateValue(evChargerSessionEnergyStateTypeId, 0.0);
        } else {
            qCDebug(dcThing()) << "Simulated car unplugged from" << thing->name();
        }
        updateChargingPower(thing);
    } else if (stateTypeId == chargingEnabledStateTypeId(thing)
               || stateTypeId == evChargerMaxChargingCurrentStateTypeId) {
        updateChargingPower(thing);
    }
}

void SimulatedIntegrations::updateChargingPower(Thing *thing)
{
    double power = 0;
    if (isCharging(thing))
        power = thing->stateValue(evChargerMaxChargingCurrentStateTypeId).toDouble() * chargingVoltage * chargingPhases;
    thing->setStateValue(evChargerCurrentPowerStateTypeId, power);
    // Every power change rechecks whether any charger still charges.
    updateTimer();
}

void SimulatedIntegrations::updateTimer()
{
    bool anyCharging = false;
    for (const Thing *thing : std::as_const(m_chargers))
        anyCharging = anyCharging || isCharging(thing);

    // The timer is started only when it is inactive, because QTimer::start on a running timer
    // would restart its countdown and delay the next tick.
    if (anyCharging && !m_timer.isActive())
        m_timer.start();
    else if (!anyCharging)
        m_timer.stop();
}

StateTypeId SimulatedIntegrations::chargingEnabledStateTypeId(const Thing *thing)
{
    // Any class other than the RFID charger gets the "power" state; this is only called for
    // chargers here.
    return thing->thingClassId() == evChargerRfidThingClassId ? evChargerChargingEnabledStateTypeId
                                                                : evChargerPowerStateTypeId;
}
