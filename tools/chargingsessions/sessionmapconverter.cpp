/*
 * Builds Session objects from session maps by reading each known key. A missing key gives an empty
 * text, 0, or the epoch as a date-time. toSessions converts a list in order, and dateTime turns a
 * seconds entry into a date-time.
 */
#include "sessionmapconverter.h"

namespace {

QString text(const QVariantMap &map, const char *key)
{
    // A missing key gives an empty string, not a failure.
    return map.value(QLatin1String(key)).toString();
}

double number(const QVariantMap &map, const char *key)
{
    return map.value(QLatin1String(key)).toDouble();
}

}

Session SessionMapConverter::toSession(const QVariantMap &map)
{
    Session session;
    session.setSessionId(text(map, "sessionId"));
    session.setChargerName(text(map, "chargerName"));
    session.setChargerSerialNumber(text(map, "chargerSerialNumber"));
    session.setCarName(text(map, "carName"));
    session.setStartTimestamp(dateTime(map, QStringLiteral("startTimestamp")));
    session.setEndTimestamp(dateTime(map, QStringLiteral("endTimestamp")));
    session.setSessionEnergy(number(map, "sessionEnergy"));
    session.setEnergyStart(number(map, "energyStart"));
    session.setEnergyEnd(number(map, "energyEnd"));
    session.setAuthorizedUsername(text(map, "authorizedUsername"));
    session.setAuthorizedDisplayName(text(map, "authorizedDisplayName"));
    session.setAuthorizedTagHash(text(map, "authorizedTagHash"));
    session.setTriggerUsername(text(map, "triggerUsername"));
    session.setTriggerDisplayName(text(map, "triggerDisplayName"));
    session.setTriggerSourceName(text(map, "triggerSourceName"));
    return session;
}

QList<Session> SessionMapConverter::toSessions(const QList<QVariantMap> &maps)
{
    QList<Session> sessions;
    // Reserved up front because each map gives exactly one session.
    sessions.reserve(maps.count());
    for (const QVariantMap &map : maps)
        sessions.append(toSession(map));
    return sessions;
}

QDateTime SessionMapConverter::dateTime(const QVariantMap &map, const QString &key)
{
    // A missing or non-numeric entry reads as 0, which is the epoch, and the result is in local
    // time.
    return QDateTime::fromSecsSinceEpoch(map.value(key).toLongLong());
}
