#ifndef CHARGINGSESSIONSMANAGER_H
#define CHARGINGSESSIONSMANAGER_H

#include <QObject>

// Records the charging sessions of the host's EV chargers and owns the
// plugin's store, configuration and reporting.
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
};

#endif // CHARGINGSESSIONSMANAGER_H
