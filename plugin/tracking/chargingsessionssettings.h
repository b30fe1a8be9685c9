#ifndef CHARGINGSESSIONSSETTINGS_H
#define CHARGINGSESSIONSSETTINGS_H

#include <QSettings>

// The plugin's settings file "chargingsessions.conf" in the host's settings
// directory. Short-lived: create one on the stack where the file is read or
// written.
class ChargingSessionsSettings : public QSettings
{
    Q_OBJECT
public:
    ChargingSessionsSettings();

    // The session store's file in the host's storage directory.
    static QString databaseName();
};

#endif // CHARGINGSESSIONSSETTINGS_H
