#ifndef CHARGINGSESSIONSMANAGER_H
#define CHARGINGSESSIONSMANAGER_H

#include "actionattribution.h"
#include "chargerstate.h"
#include "chargingsessionsconfiguration.h"
#include "reportprofile.h"
#include "sessionauthorization.h"

#include <action.h>
#include <thing.h>

#include <QDateTime>
#include <QHash>
#include <QObject>

#include <functional>

class ChargingSessionsDatabase;
class EnergyManager;
class EnergyManagerDbusClient;
class FetchDataReply;
class MailClient;
class ProcessReply;
class ReportQueue;
class ReportScheduler;
class Session;
class ThingManager;

// Records the charging sessions of the host's EV chargers and owns the
// plugin's store, configuration and reporting: the face that the host, the
// JSON-RPC handler and the D-Bus service talk to.
//
// Every charger among the host's things is watched: plugging a car in opens a
// session row, energy readings update it, unplugging closes it. Rows left open
// by a restart are re-adopted or closed once the store has answered. Each
// charger's state is a ChargerState; reports are made by the ReportScheduler
// and the jobs of the ReportQueue.
class ChargingSessionsManager : public QObject
{
    Q_OBJECT
public:
    enum ChargingSessionsError {
        ChargingSessionsErrorNoError,
        ChargingSessionsErrorInvalidEmail,
        ChargingSessionsErrorUnknownCarThingId,
        ChargingSessionsErrorConfigurationIncomplete,
        ChargingSessionsErrorSendEmailFailed,
        ChargingSessionsErrorInternalError,
        ChargingSessionsErrorInvalidReportProfile,
        ChargingSessionsErrorReportProfileNotFound,
        ChargingSessionsErrorInvalidThingId
    };
    Q_ENUM(ChargingSessionsError)

    // The source of "now" for report scheduling; session timestamps always
    // use the system clock.
    using Clock = std::function<QDateTime()>;

    // Without a clock the system's local time is used; without a mail client
    // the manager makes its own for the deployed mail API.
    ChargingSessionsManager(EnergyManager *energyManager, ThingManager *thingManager,
                            QObject *parent = nullptr, const Clock &clock = Clock(),
                            MailClient *mailClient = nullptr);

    ChargingSessionsDatabase *database() const;

    ChargingSessionsConfiguration configuration() const;
    // The new configuration is accepted only once it is stored in the settings file.
    ChargingSessionsError setConfiguration(const ChargingSessionsConfiguration &configuration);

    // The car the energy manager assigns to the charger; null when none.
    QUuid assignedCarId(const ThingId &evChargerId) const;

    // Report profiles in their stored order, each with its next automatic send time.
    ReportProfiles reportProfiles() const;
    // Each change is stored in the settings file before it takes effect; the
    // out-profile, when given, receives the stored state.
    ChargingSessionsError addReportProfile(const ReportProfile &reportProfile, ReportProfile *addedProfile = nullptr);
    ChargingSessionsError updateReportProfile(const ReportProfile &reportProfile, ReportProfile *updatedProfile = nullptr);
    ChargingSessionsError removeReportProfile(const QUuid &reportProfileId);

    // Mails all sessions of the given cars (all sessions when empty) to the
    // configured recipients. The reply may be finished already on return.
    ProcessReply *sendReport(const QList<ThingId> &carThingIds = QList<ThingId>());
    // Mails the part of the current period that has passed, outside the schedule.
    ProcessReply *sendReportProfile(const QUuid &reportProfileId);

signals:
    void configurationChanged();
    void reportProfileAdded(const ReportProfile &reportProfile);
    void reportProfileChanged(const ReportProfile &reportProfile);
    void reportProfileRemoved(const QUuid &reportProfileId);

private slots:
    void onThingAdded(Thing *thing);
    void onThingRemoved(const ThingId &thingId);
    void onThingStateValueChanged(const StateTypeId &stateTypeId, const QVariant &value,
                                  const QVariant &minValue, const QVariant &maxValue,
                                  const QVariantList &possibleValues);
    void onEvChargerPluggedInChanged(Thing *evCharger, bool pluggedIn);
    void onEvChargerSessionEnergyChanged(Thing *evCharger, double sessionEnergy);
    void onEvChargerTotalEnergyConsumedChanged(Thing *evCharger, double totalEnergyConsumed);
    void onThingActionExecuted(const Action &action, Thing::ThingError status);
    // Starts the automatic report of every profile whose due period has not
    // been delivered yet. Run by the report timer.
    void checkReportSchedules();

private:
    // Construction
    void loadConfiguration();
    bool saveConfiguration(const ChargingSessionsConfiguration &configuration) const;
    void connectEnergyManagerClient();
    void logChargingConfigurations(const QVariantList &chargingConfigurations) const;

    // Session lifecycle
    bool canMonitorEvCharger(Thing *thing) const;
    ChargerState *chargerState(Thing *evCharger);
    // The charger's plug-in that is not over yet; null when idle or not monitored.
    ChargerState::TrackedSession *openSession(Thing *evCharger);
    Thing *assignedCar(Thing *evCharger) const;
    QString serialNumber(Thing *evCharger) const;
    void startSession(Thing *evCharger);
    void finishSession(Thing *evCharger);
    ChargerState::SessionEnd sessionEndNow(Thing *evCharger, const QDateTime &timestamp, double energyEnd) const;
    void closeSessionLeftOpen(Thing *evCharger, ChargerState *state);
    void endSession(ChargerState *state, ChargerState::TrackedSession *session, const ChargerState::SessionEnd &end);
    void settleConfirmedSession(ChargerState *state, ChargerState::TrackedSession *session);
    void writePendingReadings(ChargerState::TrackedSession *session);
    Thing *evChargerOfSession(uint sessionId) const;
    void onDatabaseSessionAdded(const ThingId &evChargerId, uint sessionId);
    void onDatabaseSessionStartFailed(const ThingId &evChargerId);
    void onDatabaseSessionUpdated(uint sessionId);
    void onDatabaseSessionFinished(uint sessionId);

    // Restart recovery
    void onOpenSessionsFetched(FetchDataReply *reply);

    // Authorization and action attribution
    SessionAuthorization authorizationFromThing(Thing *thing) const;
    void handleAuthorization(Thing *evCharger, const SessionAuthorization &authorization);
    bool isChargingEnableAction(Thing *thing, const Action &action) const;
    ActionAttribution recentChargingAction(Thing *evCharger, const QDateTime &reference) const;
    void handleActionAttribution(Thing *evCharger, const ActionAttribution &attribution);
    void writeActionAttribution(ChargerState::TrackedSession *session, const ActionAttribution &attribution);
    void settleAttributionOfNewSession(ChargerState::TrackedSession *session);

    EnergyManager *m_energyManager = nullptr;
    ThingManager *m_thingManager = nullptr;
    MailClient *m_mailClient = nullptr;

    ChargingSessionsDatabase *m_database = nullptr;
    EnergyManagerDbusClient *m_energyManagerClient = nullptr;
    ChargingSessionsConfiguration m_configuration;

    // Every monitored charger, with its sessions and what waits for the store.
    QHash<Thing *, ChargerState> m_chargers;

    ReportQueue *m_reportQueue = nullptr;
    ReportScheduler *m_reportScheduler = nullptr;
};

#endif // CHARGINGSESSIONSMANAGER_H
