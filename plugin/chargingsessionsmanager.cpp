/*
 * Turns EV charger state changes into charging-session rows in a database that answers
 * asynchronously. Each monitored charger has a ChargerState whose session list holds sessions in
 * plug-in order. A plug-in appends an unconfirmed session and asks the database to log its start.
 * Readings and an unplug that arrive before the row's id is known wait in that session. When the
 * database confirms the row, settleConfirmedSession writes them in order. At startup the manager
 * monitors the configured chargers, then fetches rows left open by an earlier run. Each such row
 * is either taken over, when its charger is still plugged in and idle, or closed with its last
 * known reading. It also sets up the report scheduler and the energy manager D-Bus client that
 * supplies car assignments.
 */
#include "chargingsessionsmanager.h"

#include "chargingsessionsdatabase.h"
#include "chargingsessionslogging.h"
#include "chargingsessionssettings.h"
#include "energymanagerdbusclient.h"
#include "fetchdatareply.h"
#include "mailclient.h"
#include "reportqueue.h"
#include "reportscheduler.h"
#include "reportstorage.h"

#include <thingmanager.h>

#include <utility>

namespace {

// State names a charger's thing class must define to be monitored; canMonitorEvCharger checks
// them.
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
    // Example: start 100, end 112.5 gives 112.5. Start 100, end never written (0) and session
    // energy 4 gives 104.
    if (session.energyEnd() > session.energyStart())
        return session.energyEnd();
    return session.energyStart() + session.sessionEnergy();
}

// The last write to a session that was left open; its start when the row
// never had one.
QDateTime lastUpdate(const Session &session)
{
    // An unset or epoch-zero last update falls back to the start time, so a closed row never ends
    // before it began.
    return session.lastUpdate().toSecsSinceEpoch() >= 1 ? session.lastUpdate() : session.startTimestamp();
}

}

// clock and mailClient may be empty or null; a wall clock and an owned MailClient stand in for
// them.
ChargingSessionsManager::ChargingSessionsManager(EnergyManager *energyManager, ThingManager *thingManager,
                                                 QObject *parent, const Clock &clock, MailClient *mailClient)
    : QObject(parent)
    , m_energyManager(energyManager)
    , m_thingManager(thingManager)
    , m_mailClient(mailClient)
{
    ReportProfile::registerMetaTypes();
    qCDebug(dcChargingSessions()) << "Creating charging sessions manager";

    if (!m_mailClient)
        m_mailClient = new MailClient(this);

    m_database = new ChargingSessionsDatabase(ChargingSessionsSettings::databaseName(), this);
    connect(m_database, &ChargingSessionsDatabase::databaseSessionAdded, this, &ChargingSessionsManager::onDatabaseSessionAdded);
    connect(m_database, &ChargingSessionsDatabase::databaseSessionStartFailed, this, &ChargingSessionsManager::onDatabaseSessionStartFailed);
    connect(m_database, &ChargingSessionsDatabase::databaseSessionUpdated, this, &ChargingSessionsManager::onDatabaseSessionUpdated);
    connect(m_database, &ChargingSessionsDatabase::databaseSessionFinished, this, &ChargingSessionsManager::onDatabaseSessionFinished);

    loadConfiguration();
    m_reportQueue = new ReportQueue(this);
    // An empty Clock means the current local time; a test can pass a fixed clock here.
    const Clock reportClock = clock ? clock : Clock([] { return QDateTime::currentDateTime(); });
    m_reportScheduler = new ReportScheduler(reportClock, m_reportQueue, { m_database, m_mailClient }, this);
    connect(m_reportScheduler, &ReportScheduler::reportProfileAdded, this, &ChargingSessionsManager::reportProfileAdded);
    connect(m_reportScheduler, &ReportScheduler::reportProfileChanged, this, &ChargingSessionsManager::reportProfileChanged);
    connect(m_reportScheduler, &ReportScheduler::reportProfileRemoved, this, &ChargingSessionsManager::reportProfileRemoved);
    m_reportScheduler->loadReportProfiles();
    // No job of this process has started yet: whatever is there was left by one that was killed.
    ReportStorage::removeLeftovers();

    // Chargers configured before the plugin started are picked up here, before thingAdded is
    // connected. onThingAdded skips any duplicate.
    const Things evChargers = m_thingManager->configuredThings().filterByInterface(QStringLiteral("evcharger"));
    for (Thing *evCharger : evChargers)
        onThingAdded(evCharger);

    connect(m_thingManager, &ThingManager::thingAdded, this, &ChargingSessionsManager::onThingAdded);
    connect(m_thingManager, &ThingManager::thingRemoved, this, &ChargingSessionsManager::onThingRemoved);
    connect(m_thingManager, &ThingManager::actionExecuted, this, &ChargingSessionsManager::onThingActionExecuted);

    // Fetched after the chargers are in m_chargers, so onOpenSessionsFetched can find their state
    // when it decides whether to take a row over.
    FetchDataReply *openSessionsReply = m_database->fetchOpenSessions();
    connect(openSessionsReply, &FetchDataReply::finished, this, [this, openSessionsReply] {
        onOpenSessionsFetched(openSessionsReply);
    });

    connectEnergyManagerClient();
    // Started last, once the database, the profiles and the chargers are all set up.
    m_reportScheduler->startReportTimer();
}

ChargingSessionsDatabase *ChargingSessionsManager::database() const
{
    return m_database;
}

// Scans the energy manager's charging configurations for this charger. An entry without an
// assigned car is skipped. A null QUuid means no car.
QUuid ChargingSessionsManager::assignedCarId(const ThingId &evChargerId) const
{
    const QVariantList chargingConfigurations = m_energyManagerClient->chargingConfigurations();
    for (const QVariant &entry : chargingConfigurations) {
        const QVariantMap chargingConfiguration = entry.toMap();
        const QString carId = chargingConfiguration.value(QStringLiteral("assignedCarId")).toString();
        if (QUuid(chargingConfiguration.value(QStringLiteral("evChargerId")).toString()) == evChargerId && !carId.isEmpty())
            return QUuid(carId);
    }
    return QUuid();
}

// Apart from the initial dump, the handlers connected here only log; car lookups query the client
// afresh each time.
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

// A charger needs the evcharger interface, a pluggedIn state, and at least one of the two energy
// states to delimit and measure sessions.
bool ChargingSessionsManager::canMonitorEvCharger(Thing *thing) const
{
    return thing->thingClass().interfaces().contains(QStringLiteral("evcharger"))
            && (thing->hasState(sessionEnergyState) || thing->hasState(totalEnergyConsumedState))
            && thing->hasState(pluggedInState);
}

// Null for a thing that is not monitored.
ChargerState *ChargingSessionsManager::chargerState(Thing *evCharger)
{
    const auto state = m_chargers.find(evCharger);
    return state == m_chargers.end() ? nullptr : &state.value();
}

ChargerState::TrackedSession *ChargingSessionsManager::openSession(Thing *evCharger)
{
    ChargerState *state = chargerState(evCharger);
    return state ? state->openSession() : nullptr;
}

// The state starts with no session. A session begins only on the next plug-in, or through adoption
// of an open row after a restart.
void ChargingSessionsManager::onThingAdded(Thing *thing)
{
    if (!canMonitorEvCharger(thing) || m_chargers.contains(thing))
        return;

    m_chargers.insert(thing, ChargerState());
    qCDebug(dcChargingSessions()) << "Start monitoring charging sessions for" << thing;
    connect(thing, &Thing::stateValueChanged, this, &ChargingSessionsManager::onThingStateValueChanged);
}

// m_chargers is keyed by Thing pointer, and only the id is given here, so the map is searched
// linearly.
void ChargingSessionsManager::onThingRemoved(const ThingId &thingId)
{
    Thing *evCharger = nullptr;
    for (auto state = m_chargers.cbegin(); state != m_chargers.cend(); ++state) {
        if (state.key()->id() == thingId) {
            evCharger = state.key();
            break;
        }
    }
    if (!evCharger)
        return;

    qCDebug(dcChargingSessions()) << "Stop monitoring charging sessions for" << evCharger;
    disconnect(evCharger, &Thing::stateValueChanged, this, &ChargingSessionsManager::onThingStateValueChanged);
    // An open session stays open in the store; restart recovery closes it.
    m_chargers.remove(evCharger);
}

// Connected to each monitored charger, so sender() is the charger. The state type id is mapped to
// its name and dispatched by name.
void ChargingSessionsManager::onThingStateValueChanged(const StateTypeId &stateTypeId, const QVariant &value,
                                                       const QVariant &minValue, const QVariant &maxValue,
                                                       const QVariantList &possibleValues)
{
    Q_UNUSED(minValue)
    Q_UNUSED(maxValue)
    Q_UNUSED(possibleValues)

    Thing *evCharger = qobject_cast<Thing *>(sender());
    if (!evCharger)
        return;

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
        handleAuthorization(evCharger, authorizationFromThing(evCharger));
    }
}

Thing *ChargingSessionsManager::assignedCar(Thing *evCharger) const
{
    const QUuid carId = assignedCarId(evCharger->id());
    return carId.isNull() ? nullptr : m_thingManager->findConfiguredThing(carId);
}

// Matches a parameter named "serialnumber" in any letter case. The last match wins. The result is
// empty when there is none.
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

    // A repeated true without an unplug closes the old session in startSession. A false with no
    // open session is only logged.
    if (pluggedIn)
        startSession(evCharger);
    else
        finishSession(evCharger);
}

// Order matters here. The leftover session is closed first, and the reading and time are taken
// next. The new session is then appended without a row id, and the start is logged. The id arrives
// later through onDatabaseSessionAdded.
void ChargingSessionsManager::startSession(Thing *evCharger)
{
    ChargerState *state = chargerState(evCharger);
    if (!state)
        return;

    const QDateTime now = QDateTime::currentDateTime();
    // Done before the new session is appended, so the session it ends is the old one and not the
    // new one.
    closeSessionLeftOpen(evCharger, state);

    const double energyStart = meterReading(evCharger);
    Thing *car = assignedCar(evCharger);
    const SessionAuthorization authorization = authorizationFromThing(evCharger);
    const ActionAttribution trigger = recentChargingAction(evCharger, now);

    ChargerState::TrackedSession session;
    session.startTimestamp = now;
    session.startCarriedTrigger = trigger.isUsable();
    session.lastMeterReading = energyStart;
    session.lastUpdate = now;
    state->sessions.append(session);
    m_database->logStartSession(evCharger->id(), evCharger->name(), serialNumber(evCharger),
                                car ? car->id() : ThingId(), car ? car->name() : QString(),
                                now, energyStart,
                                authorization.username, authorization.displayName, authorization.tagHash,
                                trigger.username, trigger.displayName, trigger.sourceName);
}

// A charger that reports a plug-in while its session is still open missed an
// unplug. That session ended with the last reading it had; the new one must
// not leave it open behind itself.
void ChargingSessionsManager::closeSessionLeftOpen(Thing *evCharger, ChargerState *state)
{
    ChargerState::TrackedSession *open = state->openSession();
    if (!open)
        return;

    qCInfo(dcChargingSessions()) << "Closing the open session of" << evCharger->name()
                                 << "with its last meter reading: a new plug-in came without an unplug";
    // Ends at the old session's last update and last reading rather than now. The time between the
    // missed unplug and the new plug-in is therefore not counted.
    endSession(state, open, sessionEndNow(evCharger, open->lastUpdate, open->lastMeterReading));
}

void ChargingSessionsManager::finishSession(Thing *evCharger)
{
    ChargerState *state = chargerState(evCharger);
    ChargerState::TrackedSession *open = state ? state->openSession() : nullptr;
    if (!open) {
        qCWarning(dcChargingSessions()) << "Could not finish session due to plugged out event because there is no active session for this charger.";
        return;
    }

    // An unplug ends the session now, with the charger's current meter, or 0 for a charger without
    // a meter.
    endSession(state, open, sessionEndNow(evCharger, QDateTime::currentDateTime(), meterReading(evCharger)));
}

ChargerState::SessionEnd ChargingSessionsManager::sessionEndNow(Thing *evCharger, const QDateTime &timestamp,
                                                                double energyEnd) const
{
    Thing *car = assignedCar(evCharger);
    return { timestamp, energyEnd, car ? car->id() : ThingId(), car ? car->name() : QString() };
}

// An end that comes before the row is confirmed waits with its session and
// is written once the row's id is known.
void ChargingSessionsManager::endSession(ChargerState *state, ChargerState::TrackedSession *session,
                                         const ChargerState::SessionEnd &end)
{
    // Only the latest end is kept. settleConfirmedSession passes it back here once the row has its
    // id.
    if (!session->isConfirmed()) {
        session->end = end;
        return;
    }

    // The end may be the session's own: it is used before the session goes.
    state->endingSessionIds.insert(session->sessionId);
    // The store reports completion through onDatabaseSessionFinished, which clears the id again.
    m_database->finishSession(session->sessionId, end.carId, end.carName, end.timestamp, end.energyEnd);
    // A confirmed session is always the first: rows are confirmed in order.
    state->sessions.removeFirst();
}

void ChargingSessionsManager::onEvChargerSessionEnergyChanged(Thing *evCharger, double sessionEnergy)
{
    qCDebug(dcChargingSessions()) << "EV charger" << evCharger->name() << "session energy changed" << sessionEnergy;
    ChargerState::TrackedSession *open = openSession(evCharger);
    if (!open) {
        qCDebug(dcChargingSessions()) << "Received session energy but there is no active session for this charger.";
        return;
    }

    // Example: 0.0005 is dropped and leaves lastUpdate unchanged. 0.001 is written.
    if (sessionEnergy < minimumSessionEnergy) {
        qCDebug(dcChargingSessions()) << "Not writing the session energy" << sessionEnergy
                                      << "into the database because values below" << minimumSessionEnergy << "kWh are not valid.";
        return;
    }

    const QDateTime now = QDateTime::currentDateTime();
    open->lastUpdate = now;
    // Before confirmation, a newer reading replaces the pending one rather than queueing behind
    // it.
    if (open->isConfirmed())
        m_database->logSessionEnergy(open->sessionId, now, sessionEnergy);
    else
        open->pendingSessionEnergy = { now, sessionEnergy };
}

void ChargingSessionsManager::onEvChargerTotalEnergyConsumedChanged(Thing *evCharger, double totalEnergyConsumed)
{
    qCDebug(dcChargingSessions()) << "EV charger" << evCharger->name() << "total energy consumed energy changed" << totalEnergyConsumed;
    ChargerState::TrackedSession *open = openSession(evCharger);
    if (!open) {
        qCDebug(dcChargingSessions()) << "Received session energy but there is no active session for this charger.";
        return;
    }

    // No threshold here: the store checks the meter delta when the session ends.
    const QDateTime now = QDateTime::currentDateTime();
    open->lastUpdate = now;
    // Kept even before confirmation, so closeSessionLeftOpen has the latest reading if the unplug
    // is missed.
    open->lastMeterReading = totalEnergyConsumed;
    if (open->isConfirmed())
        m_database->logTotalEnergyConsumed(open->sessionId, now, totalEnergyConsumed);
    else
        open->pendingMeterReading = { now, totalEnergyConsumed };
}

// Finds the charger by asking each ChargerState whether it holds this session id. Null when no
// state does.
Thing *ChargingSessionsManager::evChargerOfSession(uint sessionId) const
{
    for (auto state = m_chargers.cbegin(); state != m_chargers.cend(); ++state) {
        if (state.value().holdsSession(sessionId))
            return state.key();
    }
    return nullptr;
}

// Confirmations come in plug-in order. Example: plug in, unplug, plug in again before any
// confirmation leaves two unconfirmed sessions, and this first confirmation goes to the one that
// already has an end.
void ChargingSessionsManager::onDatabaseSessionAdded(const ThingId &evChargerId, uint sessionId)
{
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

    ChargerState *state = chargerState(evCharger);
    ChargerState::TrackedSession *session = state ? state->firstUnconfirmedSession() : nullptr;
    if (!session) {
        // Asked for before the charger was monitored again; restart recovery closes the row.
        qCWarning(dcChargingSessions()) << "No plug-in of" << evCharger->name() << "waits for session ID" << sessionId;
        return;
    }
    session->sessionId = sessionId;
    // Passes the state as well, so a buffered end can remove the session from it.
    settleConfirmedSession(state, session);
}

// Everything that happened to the session before its row was confirmed, as
// it would have been written had the store answered at once.
void ChargingSessionsManager::settleConfirmedSession(ChargerState *state, ChargerState::TrackedSession *session)
{
    settleAttributionOfNewSession(session);
    // The end brings its own meter reading; the session energy it may fall
    // back on must be in the row before it.
    if (session->end)
        session->pendingMeterReading = {};
    writePendingReadings(session);
    if (session->end)
        endSession(state, session, *session->end);
}

// Only the last reading of each kind matters: each one replaces the one
// before. They are written in the order they came, which sets the row's last
// update to the later one.
void ChargingSessionsManager::writePendingReadings(ChargerState::TrackedSession *session)
{
    const ChargerState::Reading sessionEnergy = std::exchange(session->pendingSessionEnergy, {});
    const ChargerState::Reading meter = std::exchange(session->pendingMeterReading, {});
    // Example: session energy at 10:00 and meter at 10:05 writes session energy, then meter. With
    // only a meter, only the meter is written. Equal times put session energy first.
    const bool sessionEnergyFirst = !meter.isValid() || (sessionEnergy.isValid() && sessionEnergy.timestamp <= meter.timestamp);
    if (sessionEnergy.isValid() && sessionEnergyFirst)
        m_database->logSessionEnergy(session->sessionId, sessionEnergy.timestamp, sessionEnergy.value);
    if (meter.isValid())
        m_database->logTotalEnergyConsumed(session->sessionId, meter.timestamp, meter.value);
    if (sessionEnergy.isValid() && !sessionEnergyFirst)
        m_database->logSessionEnergy(session->sessionId, sessionEnergy.timestamp, sessionEnergy.value);
}

// A failed start drops the first unconfirmed session, so the next confirmation matches the next
// plug-in and not this one.
void ChargingSessionsManager::onDatabaseSessionStartFailed(const ThingId &evChargerId)
{
    Thing *evCharger = m_thingManager->findConfiguredThing(evChargerId);
    ChargerState *state = evCharger ? chargerState(evCharger) : nullptr;
    if (!state || !state->firstUnconfirmedSession())
        return;

    // The next confirmation of this charger belongs to its next plug-in.
    qCWarning(dcChargingSessions()) << "The session of" << evCharger->name() << "plugged in at"
                                    << state->sessions.first().startTimestamp.toString(Qt::ISODate)
                                    << "could not be recorded";
    state->sessions.removeFirst();
}

// Only logs. The session's tracked state does not change.
void ChargingSessionsManager::onDatabaseSessionUpdated(uint sessionId)
{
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
    Thing *evCharger = evChargerOfSession(sessionId);
    if (!evCharger)
        return;

    // The charger came from m_chargers just above, so operator[] finds its existing state and does
    // not insert a new one.
    ChargerState &state = m_chargers[evCharger];
    state.endingSessionIds.remove(sessionId);
    // The open session itself, ended by the store's own operations used
    // directly rather than by an unplug: the charger is idle for it as well.
    if (!state.sessions.isEmpty() && state.sessions.first().sessionId == sessionId)
        state.sessions.removeFirst();
    qCDebug(dcChargingSessions()) << "Session with ID" << sessionId << "for" << evCharger->name() << "cleaned up successfully";
}

void ChargingSessionsManager::onOpenSessionsFetched(FetchDataReply *reply)
{
    // On a fetch error the open rows are left as they are.
    if (reply->error() != ChargingSessionsErrorNoError)
        return;

    const QList<Session> sessions = reply->sessions();
    for (const Session &session : sessions) {
        // The id text is parsed in base 10. Text that is not a number gives 0.
        const uint sessionId = session.sessionId().toUInt(nullptr, 10);
        Thing *evCharger = m_thingManager->findConfiguredThing(QUuid(session.chargerUuid()));
        ChargerState *state = evCharger ? chargerState(evCharger) : nullptr;
        // A charger plugged in again since the start has a session of its own.
        const bool stillPluggedIn = state && state->sessions.isEmpty()
                && evCharger->stateValue(pluggedInState).toBool();

        // Example: a charger still plugged in with no tracked session takes the row over. If it
        // was unplugged, removed, or plugged in again since startup, the row is closed instead.
        if (stillPluggedIn) {
            qCDebug(dcChargingSessions()) << "Re-adopting open charging session ID" << sessionId << "for" << evCharger->name() << "after restart";
            ChargerState::TrackedSession adopted;
            adopted.sessionId = sessionId;
            adopted.startTimestamp = session.startTimestamp();
            adopted.lastUpdate = lastUpdate(session);
            adopted.lastMeterReading = lastMeterReading(session);
            state->sessions.append(adopted);
            continue;
        }

        qCDebug(dcChargingSessions()) << "Closing stale charging session ID" << sessionId << "from before the restart";
        // Closed at its last write and with its last reading, not at the restart time, so the
        // downtime adds neither time nor energy.
        m_database->finishSession(sessionId, QUuid(session.carUuid()), session.carName(), lastUpdate(session),
                                  lastMeterReading(session));
    }
}
