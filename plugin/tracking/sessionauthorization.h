#ifndef SESSIONAUTHORIZATION_H
#define SESSIONAUTHORIZATION_H

#include <QString>

// Who unlocked a charger for a session: a user, or the holder of an RFID tag.
struct SessionAuthorization
{
    QString username;
    QString displayName;
    QString tagHash;

    // Without a username the display name and tag hash identify nobody.
    bool isUsable() const { return !username.isEmpty(); }
};

#endif // SESSIONAUTHORIZATION_H
