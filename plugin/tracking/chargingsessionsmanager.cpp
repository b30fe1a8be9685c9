/*
 * Watches each monitored EV charger's plug, energy and authorization states and turns them into
 * rows of the sessions store. A plug-in asks the store for a row, the store's confirmation maps
 * the charger to its session id, readings and the unplug are then sent with that id, and the
 * store's finished signal clears the charger's per-session maps. At construction it scans the
 * chargers already configured and then fetches rows left open by an earlier run. It re-adopts
 * those rows for chargers still plugged in and closes the rest. The car of a charger is read from
 * the energy manager's charging configurations at each lookup.
 */
#include "chargingsessionsmanager.h"

#include "chargingsessionsdatabase.h"
#include "chargingsessionslogging.h"
#include "chargingsessionssettings.h"
#include "energymanagerdbusclient.h"
#include "fetchdatareply.h"
#include "mailclient.h"
#include "reportstorage.h"

#include <thingmanager.h>

namespace {

// State names are resolved through each charger's thing class, so any class that uses these names
// is handled alike.
const QString pluggedInState = QStringLiteral("pluggedIn");
const QString sessionEnergyState = QStringLiteral("sessionEnergy");
const QString totalEnergyConsumedState = QStringLiteral("totalEnergyConsumed");

// Session energies below this are charger noise, not charged energy.
constexpr double minimumSessionEnergy = 0.001;

// 0 for a charger without a meter: the store then keeps the reported session energy.
double meterReading(Thing *evCharger)
{
    return evCharger->hasState(totalEnergyConsumedState)
            ? evCharger->stateValue(totalEnergyConsumedState).toDouble() : 0;
}

// The meter at the end of a session that was left open. A charger with a
// total meter but no session energy has the real reading in the row; the
// start reading plus the session energy would drop it and record nothing.
double lastMeterReading(const Session &session)
{
    // Example: start 100, end 112.5 gives 112.5. Start 100, end 0, session energy 12.5 gives 100 +
    // 12.5 = 112.5.
    if (session.energyEnd() > session.energyStart())
        return session.energyEnd();
    return session.energyStart() + session.sessionEnergy();
}

}

// A null clock is replaced by one reading the local time. The store's signals are connected before
// any request, and configured chargers are scanned before the open-session fetch, whose handler
// checks m_evChargers.
ChargingSessionsManager::ChargingSessionsManager(EnergyManager *energyManager, ThingManager *thingManager,
                                                 QObject *parent, const Clock &clock, MailClient *mailClient)
    : QObject(parent)
    , m_energyManager(energyManager)
    , m_thingManager(thingManager)
    , m_clock(clock ? clock : Clock([] { return QDateTime::currentDateTime(); }))
    , m_mailClient(mailClient)
{
    ReportProfile::registerMetaTypes();
    qCDebug(dcChargingSessions()) << "Creating charging sessions manager";

    // Without an injected client the manager makes its own, parented to itself so it is deleted
    // with the manager.
    if (!m_mailClient)
        m_mailClient = new MailClient(this);

    m_database = new ChargingSessionsDatabase(ChargingSessionsSettings::databaseName(), this);
    connect(m_database, &ChargingSessionsDatabase::databaseSessionAdded, this, &ChargingSessionsManager::onDatabaseSessionAdded);
    connect(m_database, &ChargingSessionsDatabase::databaseSessionUpdated, this, &ChargingSessionsManager::onDatabaseSessionUpdated);
    connect(m_database, &ChargingSessionsDatabase::databaseSessionFinished, this, &ChargingSessionsManager::onDatabaseSessionFinished);

    loadConfiguration();
    loadReportProfiles();
    // No job of this process has started yet: whatever is there was left by one that was killed.
    ReportStorage::removeLeftovers();

    // Chargers present at start go through the same onThingAdded() path as later ones, which skips
    // those it cannot monitor.
    const Things evChargers = m_thingManager->configuredThings().filterByInterface(QStringLiteral("evcharger"));
    for (Thing *evCharger : evChargers)
        onThingAdded(evCharger);

    connect(m_thingManager, &ThingManager::thingAdded, this, &ChargingSessionsManager::onThingAdded);
    connect(m_thingManager, &ThingManager::thingRemoved, this, &ChargingSessionsManager::onThingRemoved);
    connect(m_thingManager, &ThingManager::actionExecuted, this, &ChargingSessionsManager::onThingActionExecuted);

    // Rows still open from an earlier run are dealt with once this reply finishes. Plug events
    // that come before then are handled as usual.
    FetchDataReply *openSessionsReply = m_database->fetchOpenSessions();
    connect(openSessionsReply, &FetchDataReply::finished, this, [this, openSessionsReply] {
        onOpenSessionsFetched(openSessionsReply);
    });

    connectEnergyManagerClient();
    startReportTimer();
}

ChargingSessionsDatabase *ChargingSessionsManager::database() const
{
    return m_database;
}

// Takes the first charging configuration whose evChargerId matches and whose assignedCarId is not
// empty. With none it returns a null QUuid, which callers read as no car. Each call reads the list
// again, so the car at an unplug can differ from the car at the plug-in.
QUuid ChargingSessionsManager::assignedCarId(const ThingId &evChargerId) const
{
    const QVariantList chargingConfigurations = m_energyManagerClient->chargingConfigurations();
    for (const QVariant &entry : chargingConfigurations) {
        const QVariantMap chargingConfiguration = entry.toMap();
        const QString carId = chargingConfiguration.value(QStringLiteral("assignedCarId")).toString();
        // Both ids are compared as QUuid values, so braces or letter case in the configuration's
        // text do not affect the match.
        if (QUuid(chargingConfiguration.value(QStringLiteral("evChargerId")).toString()) == evChargerId && !carId.isEmpty())
            return QUuid(carId);
    }
    return QUuid();
}

// The configuration signals are only logged, because assignedCarId() reads the client's current
// list whenever it needs a car.
void ChargingSessionsManager::connectEnergyManagerClient()
{
    m_energyManagerClient = new EnergyManagerDbusClient(this);
    connect(m_energyManagerClient, &EnergyManagerDbusClient::chargingConfigurationsUpdated,
            this, &ChargingSessionsManager::logChargingConfigurations);
    connect(m_energyManagerClient, &EnergyManagerDbusClient::chargingConfigurationAdded, this, [](const QVariantMap &chargingConfiguration) {
        qCDebug(dcChargingSessions()) << "ChargingConfiguration added:" << chargingConfiguration;
    });
    connect(m_energyManagerClient, &EnergyManagerDbusClient::chargingConfigurationChanged, this, [](const QVariantMap &chargingConfiguration) {
        qCDebug(dcChargingSessions()) << "ChargingConfiguration changed:" << chargingConfiguration;
    });
    connect(m_energyManagerClient, &EnergyManagerDbusClient::chargingConfigurationRemoved, this, [](const QString &evChargerId) {
        qCDebug(dcChargingSessions()) << "ChargingConfiguration removed:" << evChargerId;
    });
    connect(m_energyManagerClient, &EnergyManagerDbusClient::errorOccurred, this, [](const QString &message) {
        qCWarning(dcChargingSessions()) << "Energy manager DBus client error:" << message;
    });

    const QVariantList chargingConfigurations = m_energyManagerClient->chargingConfigurations();
    qCDebug(dcChargingSessions()) << "ChargingConfigurations:" << chargingConfigurations;
    for (const QVariant &chargingConfiguration : chargingConfigurations)
        qCDebug(dcChargingSessions()) << "-->" << chargingConfiguration.toMap();
}

void ChargingSessionsManager::logChargingConfigurations(const QVariantList &chargingConfigurations) const
{
    qCDebug(dcChargingSessions()) << "ChargingConfigurations:";
    for (const QVariant &chargingConfiguration : chargingConfigurations)
        qCDebug(dcChargingSessions()) << "-->" << chargingConfiguration.toMap();
}

// A charger qualifies when it has the plug state and at least one of the two energy states. A
// charger with only the meter still qualifies.
bool ChargingSessionsManager::canMonitorEvCharger(Thing *thing) const
{
    return thing->thingClass().interfaces().contains(QStringLiteral("evcharger"))
            && (thing->hasState(sessionEnergyState) || thing->hasState(totalEnergyConsumedState))
            && thing->hasState(pluggedInState);
}

void ChargingSessionsManager::onThingAdded(Thing *thing)
{
    // A second add of the same thing is ignored, so its stateValueChanged connection is made once.
    if (!canMonitorEvCharger(thing) || m_evChargers.contains(thing))
        return;

    m_evChargers.append(thing);
    qCDebug(dcChargingSessions()) << "Start monitoring charging sessions for" << thing;
    connect(thing, &Thing::stateValueChanged, this, &ChargingSessionsManager::onThingStateValueChanged);
}

void ChargingSessionsManager::onThingRemoved(const ThingId &thingId)
{
    Thing *evCharger = nullptr;
    // The removal signal carries only an id, so the charger is found in m_evChargers. A thing that
    // was never monitored returns here.
    for (Thing *candidate : qAsConst(m_evChargers)) {
        if (candidate->id() == thingId) {
            evCharger = candidate;
            break;
        }
    }
    if (!evCharger)
        return;

    m_evChargers.removeAll(evCharger);
    qCDebug(dcChargingSessions()) << "Stop monitoring charging sessions for" << evCharger;
    // After this, state changes of the removed thing no longer reach the manager.
    disconnect(evCharger, &Thing::stateValueChanged, this, &ChargingSessionsManager::onThingStateValueChanged);

    // An open session stays open in the store; restart recovery closes it.
    m_activeSessions.remove(evCharger);
    m_pluggedInTimestamps.remove(evCharger);
    m_sessionStartTimestamps.remove(evCharger);
    m_pendingAuthorizations.remove(evCharger);
    m_lastChargingActions.remove(evCharger);
    m_pendingActionAttributions.remove(evCharger);
}

void ChargingSessionsManager::onThingStateValueChanged(const StateTypeId &stateTypeId, const QVariant &value,
                                                       const QVariant &minValue, const QVariant &maxValue,
                                                       const QVariantList &possibleValues)
{
    Q_UNUSED(minValue)
    Q_UNUSED(maxValue)
    Q_UNUSED(possibleValues)

    Thing *evCharger = qobject_cast<Thing *>(sender());
    // Only a Thing sender is handled. A direct call without a sender does nothing.
    if (!evCharger)
        return;

    // Each class may use its own state type ids, so dispatch is by the state's name.
    const QString stateName = evCharger->thingClass().stateTypes().findById(stateTypeId).name();
    if (stateName == pluggedInState) {
        onEvChargerPluggedInChanged(evCharger, value.toBool());
    } else if (stateName == sessionEnergyState) {
        onEvChargerSessionEnergyChanged(evCharger, value.toDouble());
    } else if (stateName == totalEnergyConsumedState) {
        onEvChargerTotalEnergyConsumedChanged(evCharger, value.toDouble());
    } else if (stateName == QLatin1String("authorizedUsername")
               || stateName == QLatin1String("authorizedDisplayName")
               || stateName == QLatin1String("authorizedTagHash")) {
        // Any of the three authorization states re-reads all three from the thing. The
        // authorization is passed as a whole, not just the value that changed.
        handleAuthorization(evCharger, authorizationFromThing(evCharger));
    }
}

Thing *ChargingSessionsManager::assignedCar(Thing *evCharger) const
{
    const QUuid carId = assignedCarId(evCharger->id());
    return carId.isNull() ? nullptr : m_thingManager->findConfiguredThing(carId);
}

// Matches a param whose type name is "serialnumber" in any letter case. With several matches the
// last one wins, and with none the result is empty.
QString ChargingSessionsManager::serialNumber(Thing *evCharger) const
{
    const ParamTypes paramTypes = evCharger->thingClass().paramTypes();
    QString serialNumber;
    const ParamList params = evCharger->params();
    for (const Param &param : params) {
        if (paramTypes.findById(param.paramTypeId()).name().toLower() == QLatin1String("serialnumber"))
            serialNumber = param.value().toString();
    }
    return serialNumber;
}

void ChargingSessionsManager::onEvChargerPluggedInChanged(Thing *evCharger, bool pluggedIn)
{
    qCDebug(dcChargingSessions()) << "EV charger" << evCharger->name() << "session" << (pluggedIn ? "started" : "stopped")
                                  << QDateTime::currentDateTime().toString(QStringLiteral("dd.MM.yyyy hh:mm:ss"));
    qCDebug(dcChargingSessions()) << "Associated Car:" << assignedCarId(evCharger->id()).toString();

    // True asks for a new row and false closes the active one. A repeated value is not filtered
    // here.
    if (pluggedIn)
        startSession(evCharger);
    else
        finishSession(evCharger);
}

void ChargingSessionsManager::startSession(Thing *evCharger)
{
    // Meter, car, time, authorization and recent action are all taken at the plug-in moment,
    // before the store is asked for a row.
    const double energyStart = meterReading(evCharger);
    Thing *car = assignedCar(evCharger);
    const QDateTime now = QDateTime::currentDateTime();
    const SessionAuthorization authorization = authorizationFromThing(evCharger);
    const ActionAttribution trigger = recentChargingAction(evCharger, now);

    // No guard against a second start: the newest plug-in always wins.
    m_pluggedInTimestamps.insert(evCharger, now);
    // The row's id arrives later through databaseSessionAdded. Until then the charger has no entry
    // in m_activeSessions, so readings and an unplug in between are not passed to the store by
    // their handlers.
    m_database->logStartSession(evCharger->id(), evCharger->name(), serialNumber(evCharger),
                                car ? car->id() : ThingId(), car ? car->name() : QString(),
                                now, energyStart,
                                authorization.username, authorization.displayName, authorization.tagHash,
                                trigger.username, trigger.displayName, trigger.sourceName);
}

void ChargingSessionsManager::finishSession(Thing *evCharger)
{
    // Without a confirmed session id there is no row to close, so the unplug is only logged.
    if (!m_activeSessions.contains(evCharger)) {
        qCWarning(dcChargingSessions()) << "Could not finish session due to plugged out event because there is no active session for this charger.";
        return;
    }

    const double energyEnd = meterReading(evCharger);
    Thing *car = assignedCar(evCharger);
    // The car is looked up again at unplug, so the end carries whatever car is assigned at that
    // moment.
    m_database->finishSession(m_activeSessions.value(evCharger), car ? car->id() : ThingId(),
                              car ? car->name() : QString(), QDateTime::currentDateTime(), energyEnd);
}

void ChargingSessionsManager::onEvChargerSessionEnergyChanged(Thing *evCharger, double sessionEnergy)
{
    qCDebug(dcChargingSessions()) << "EV charger" << evCharger->name() << "session energy changed" << sessionEnergy;
    if (!m_activeSessions.contains(evCharger)) {
        qCDebug(dcChargingSessions()) << "Received session energy but there is no active session for this charger.";
        return;
    }

    // Example: 0.0004 kWh is skipped and 0.001 kWh is written.
    if (sessionEnergy < minimumSessionEnergy) {
        qCDebug(dcChargingSessions()) << "Not writing the session energy" << sessionEnergy
                                      << "into the database because values below" << minimumSessionEnergy << "kWh are not valid.";
        return;
    }

    // Each accepted value is sent with the time it arrived; the manager keeps no copy of it.
    m_database->logSessionEnergy(m_activeSessions.value(evCharger), QDateTime::currentDateTime(), sessionEnergy);
}

void ChargingSessionsManager::onEvChargerTotalEnergyConsumedChanged(Thing *evCharger, double totalEnergyConsumed)
{
    qCDebug(dcChargingSessions()) << "EV charger" << evCharger->name() << "total energy consumed energy changed" << totalEnergyConsumed;
    // Meter readings reach the store only once the session id is known, like session energy.
    if (!m_activeSessions.contains(evCharger)) {
        qCDebug(dcChargingSessions()) << "Received session energy but there is no active session for this charger.";
        return;
    }

    // No threshold here: the store checks the meter delta when the session ends.
    m_database->logTotalEnergyConsumed(m_activeSessions.value(evCharger), QDateTime::currentDateTime(), totalEnergyConsumed);
}

// A linear search over the active sessions. An id that no charger holds gives null.
Thing *ChargingSessionsManager::evChargerOfSession(uint sessionId) const
{
    for (auto it = m_activeSessions.constBegin(); it != m_activeSessions.constEnd(); ++it) {
        if (it.value() == sessionId)
            return it.key();
    }
    return nullptr;
}

void ChargingSessionsManager::onDatabaseSessionAdded(const ThingId &evChargerId, uint sessionId)
{
    // The charger is looked up among configured things, not in m_evChargers.
    Thing *evCharger = m_thingManager->findConfiguredThing(evChargerId);
    if (!evCharger) {
        // Removed between plug-in and confirmation; restart recovery closes the row.
        qCWarning(dcChargingSessions()) << "Started charging session ID" << sessionId
                                        << "for a charger that no longer exists:" << evChargerId.toString();
        return;
    }

    Thing *car = assignedCar(evCharger);
    if (car) {
        qCDebug(dcChargingSessions()) << "Started charging session ID" << sessionId << "for" << evCharger->name() << car->name();
    } else {
        qCWarning(dcChargingSessions()) << "Started charging session ID" << sessionId << "for" << evCharger->name()
                                        << "but there is no car associated yet.";
    }

    // From now on, readings and the unplug of this charger reach the store. take() removes the
    // plug-in time; if none was stored, a default QDateTime becomes the start.
    m_activeSessions.insert(evCharger, sessionId);
    m_sessionStartTimestamps.insert(evCharger, m_pluggedInTimestamps.take(evCharger));
    settleAttributionOfNewSession(evCharger, sessionId);
}

void ChargingSessionsManager::onDatabaseSessionUpdated(uint sessionId)
{
    // Only sessions in m_activeSessions are found, so an update for a removed or finished session
    // ends in this warning.
    Thing *evCharger = evChargerOfSession(sessionId);
    if (!evCharger) {
        qCWarning(dcChargingSessions()) << "The charger for the updated session with ID" << sessionId
                                        << "could not be found any more. Ignoring event...";
        return;
    }

    Thing *car = assignedCar(evCharger);
    if (car) {
        qCDebug(dcChargingSessions()) << "Session with ID" << sessionId << "for" << evCharger->name() << car->name() << "updated successfully";
    } else {
        qCDebug(dcChargingSessions()) << "Session with ID" << sessionId << "for" << evCharger->name()
                                      << " updated successfully, but there is no car associated yet.";
    }
}

void ChargingSessionsManager::onDatabaseSessionFinished(uint sessionId)
{
    // A finish for a row that no charger holds, such as a stale row closed at start-up, is
    // ignored.
    Thing *evCharger = evChargerOfSession(sessionId);
    if (!evCharger)
        return;

    // The last charging action stays: it may still belong to the next plug-in.
    m_activeSessions.remove(evCharger);
    m_sessionStartTimestamps.remove(evCharger);
    m_pluggedInTimestamps.remove(evCharger);
    m_pendingAuthorizations.remove(evCharger);
    m_pendingActionAttributions.remove(evCharger);
    // This map is keyed by the session id, not the charger, so it is cleared by the id.
    m_attributedSessions.remove(sessionId);
    qCDebug(dcChargingSessions()) << "Session with ID" << sessionId << "for" << evCharger->name() << "cleaned up successfully";
}

void ChargingSessionsManager::onOpenSessionsFetched(FetchDataReply *reply)
{
    // On a failed fetch no row is re-adopted or closed.
    if (reply->error() != ChargingSessionsErrorNoError)
        return;

    const QList<Session> sessions = reply->sessions();
    for (const Session &session : sessions) {
        // Ids come as decimal text. Text that does not parse gives 0.
        const uint sessionId = session.sessionId().toUInt(nullptr, 10);
        Thing *evCharger = m_thingManager->findConfiguredThing(QUuid(session.chargerUuid()));
        // A row is re-adopted only when its charger is monitored, still plugged in and has no
        // session yet. If the charger plugged in again before the fetch returned, it already holds
        // a session and the old row is closed instead.
        const bool stillPluggedIn = evCharger && m_evChargers.contains(evCharger)
                && !m_activeSessions.contains(evCharger)
                && evCharger->stateValue(pluggedInState).toBool();

        if (stillPluggedIn) {
            qCDebug(dcChargingSessions()) << "Re-adopting open charging session ID" << sessionId << "for" << evCharger->name() << "after restart";
            m_activeSessions.insert(evCharger, sessionId);
            m_sessionStartTimestamps.insert(evCharger, session.startTimestamp());
            continue;
        }

        qCDebug(dcChargingSessions()) << "Closing stale charging session ID" << sessionId << "from before the restart";
        // The end is the row's last update when that is at least one second after the epoch.
        // Otherwise it is the start, so a row that was never updated ends where it began.
        const QDateTime endTimestamp = session.lastUpdate().toSecsSinceEpoch() >= 1
                ? session.lastUpdate() : session.startTimestamp();
        // The row's own car and meter value are used, because the charger may no longer exist.
        m_database->finishSession(sessionId, QUuid(session.carUuid()), session.carName(), endTimestamp,
                                  lastMeterReading(session));
    }
}
