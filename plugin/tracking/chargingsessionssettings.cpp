#include "chargingsessionssettings.h"

#include <zenqosettings.h>

ChargingSessionsSettings::ChargingSessionsSettings()
    : QSettings(ZenqoSettings::settingsPath() + QStringLiteral("/chargingsessions.conf"), QSettings::IniFormat)
{
}

QString ChargingSessionsSettings::databaseName()
{
    return ZenqoSettings::storagePath() + QStringLiteral("/charging-sessions.sqlite");
}
