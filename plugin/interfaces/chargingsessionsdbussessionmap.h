#ifndef CHARGINGSESSIONSDBUSSESSIONMAP_H
#define CHARGINGSESSIONSDBUSSESSIONMAP_H

#include "session.h"

#include <QList>
#include <QVariantMap>

// The map one session travels as in a GetSessions reply: the service writes
// it and the client's tools read it back, so both go through this one list of
// keys. Timestamps travel as seconds since the epoch. The map carries no
// charger or car ids and no last update; read back, those stay empty.
class ChargingSessionsDBusSessionMap
{
public:
    static QVariantMap toMap(const Session &session);
    static Session toSession(const QVariantMap &map);
    static QList<Session> toSessions(const QList<QVariantMap> &maps);

    // Local date-time of the seconds in a map entry.
    static QDateTime dateTime(const QVariantMap &map, const QString &key);
};

#endif // CHARGINGSESSIONSDBUSSESSIONMAP_H
