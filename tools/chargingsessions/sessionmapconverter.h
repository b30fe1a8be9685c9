#ifndef SESSIONMAPCONVERTER_H
#define SESSIONMAPCONVERTER_H

#include <session.h>

#include <QList>
#include <QVariantMap>

// Turns the session maps of GetSessions back into the store's sessions, so
// the report writer can write them. The maps carry no charger or car ids and
// no last update; those stay empty.
class SessionMapConverter
{
public:
    static Session toSession(const QVariantMap &map);
    static QList<Session> toSessions(const QList<QVariantMap> &maps);

    // Local date-time of the seconds in a map entry.
    static QDateTime dateTime(const QVariantMap &map, const QString &key);
};

#endif // SESSIONMAPCONVERTER_H
