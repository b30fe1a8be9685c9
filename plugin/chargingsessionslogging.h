#ifndef CHARGINGSESSIONSLOGGING_H
#define CHARGINGSESSIONSLOGGING_H

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(dcChargingSessions)

// Adds "ChargingSessions" to the host's list of logging categories, once.
void registerChargingSessionsLoggingCategory();

#endif // CHARGINGSESSIONSLOGGING_H
