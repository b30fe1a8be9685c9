#ifndef CHARGINGSESSIONSMANAGER_H
#define CHARGINGSESSIONSMANAGER_H

#include "actionattribution.h"
#include "chargingsessionsconfiguration.h"
#include "sessionauthorization.h"

#include <action.h>
#include <thing.h>

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QSet>

#include <functional>

class ChargingSessionsDatabase;
class EnergyManager;
class EnergyManagerDbusClient;
class FetchDataReply;
class ThingManager;

// Records the charging sessions of the host's EV chargers and owns the
// plugin's store, configuration and reporting.
//
// Every charger among the host's things is watched: plugging a car in opens a
// session row, energy readings update it, unplugging closes it. Rows left open
// by a restart are re-adopted or closed once the store has answered.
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

    ChargingSessionsManager(EnergyManager *energyManager, ThingManager *thingManager,
                            QObject *parent = nullptr, const Clock &clock = Clock());

    ChargingSessionsDatabase *database() const;

    ChargingSessionsConfiguration configuration() const;
    // The new configuration is accepted only once it is stored in the settings file.
    ChargingSessionsError setConfiguration(const ChargingSessionsConfiguration &configuration);

    // The car the energy manager assigns to the charger; null when none.
    QUuid assignedCarId(const ThingId &evChargerId) const;

signals:
    void configurationChanged();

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

private:
    // Construction
    void loadConfiguration();
    bool saveConfiguration(const ChargingSessionsConfiguration &configuration) const;
    void connectEnergyManagerClient();
    void logChargingConfigurations(const QVariantList &chargingConfigurations) const;

    // Session lifecycle
    bool canMonitorEvCharger(Thing *thing) const;
    Thing *assignedCar(Thing *evCharger) const;
    QString serialNumber(Thing *evCharger) const;
    void startSession(Thing *evCharger);
    void finishSession(Thing *evCharger);
    Thing *evChargerOfSession(uint sessionId) const;
    void onDatabaseSessionAdded(const ThingId &evChargerId, uint sessionId);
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
    void settleAttributionOfNewSession(Thing *evCharger, uint sessionId);

    EnergyManager *m_energyManager = nullptr;
    ThingManager *m_thingManager = nullptr;
    Clock m_clock;

    ChargingSessionsDatabase *m_database = nullptr;
    EnergyManagerDbusClient *m_energyManagerClient = nullptr;
    ChargingSessionsConfiguration m_configuration;

    QList<Thing *> m_evChargers;
    QHash<Thing *, uint> m_activeSessions;
    QHash<Thing *, QDateTime> m_pluggedInTimestamps;
    QHash<Thing *, QDateTime> m_sessionStartTimestamps;

    QHash<Thing *, SessionAuthorization> m_pendingAuthorizations;
    QHash<Thing *, ActionAttribution> m_lastChargingActions;
    QHash<Thing *, ActionAttribution> m_pendingActionAttributions;
    QSet<uint> m_attributedSessions;
};

#endif // CHARGINGSESSIONSMANAGER_H
