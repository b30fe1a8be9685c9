/*
 * Converts one Session to and from the string-keyed map of a GetSessions reply by walking a single
 * table of fields, so writing and reading cannot disagree on keys or types. Each table entry pairs
 * a key with a getter and setter held in a variant of three accessor kinds. toMap visits every
 * entry with a Writer, which turns the getter's result into a QVariant, and toSession visits every
 * entry with a Reader, which feeds the map's value to the setter. Timestamps become whole seconds
 * since the epoch on the way out and local date-times on the way back. toSessions applies
 * toSession to each map in order.
 */
#include "chargingsessionsdbussessionmap.h"

#include <variant>

namespace {

// A Session property's getter and setter as member-function pointers. Argument is the setter's
// parameter type; it defaults to a const reference, so Accessor<QString> matches setters taking
// const QString &.
template<typename T, typename Argument = const T &>
struct Accessor
{
    T (Session::*get)() const;
    void (Session::*set)(Argument);
};

// A text and a timestamp are set by reference, an energy by value.
using EnergyAccessor = Accessor<double, double>;

// The alternative the variant holds decides which Writer and Reader overload converts this key's
// value.
struct Field
{
    const char *key;
    std::variant<Accessor<QString>, EnergyAccessor, Accessor<QDateTime>> accessor;
};

// The one list of keys both directions use. Adding a Session property to the map takes one line
// here with the matching accessor kind; a property left out is neither written nor read.
const Field fields[] = {
    {"sessionId", Accessor<QString>{&Session::sessionId, &Session::setSessionId}},
    {"chargerName", Accessor<QString>{&Session::chargerName, &Session::setChargerName}},
    {"chargerSerialNumber", Accessor<QString>{&Session::chargerSerialNumber, &Session::setChargerSerialNumber}},
    {"carName", Accessor<QString>{&Session::carName, &Session::setCarName}},
    {"startTimestamp", Accessor<QDateTime>{&Session::startTimestamp, &Session::setStartTimestamp}},
    {"endTimestamp", Accessor<QDateTime>{&Session::endTimestamp, &Session::setEndTimestamp}},
    {"sessionEnergy", EnergyAccessor{&Session::sessionEnergy, &Session::setSessionEnergy}},
    {"energyStart", EnergyAccessor{&Session::energyStart, &Session::setEnergyStart}},
    {"energyEnd", EnergyAccessor{&Session::energyEnd, &Session::setEnergyEnd}},
    {"authorizedUsername", Accessor<QString>{&Session::authorizedUsername, &Session::setAuthorizedUsername}},
    {"authorizedDisplayName", Accessor<QString>{&Session::authorizedDisplayName, &Session::setAuthorizedDisplayName}},
    {"authorizedTagHash", Accessor<QString>{&Session::authorizedTagHash, &Session::setAuthorizedTagHash}},
    {"triggerUsername", Accessor<QString>{&Session::triggerUsername, &Session::setTriggerUsername}},
    {"triggerDisplayName", Accessor<QString>{&Session::triggerDisplayName, &Session::setTriggerDisplayName}},
    {"triggerSourceName", Accessor<QString>{&Session::triggerSourceName, &Session::setTriggerSourceName}},
};

// toSecsSinceEpoch drops the milliseconds, so a session ending at 12:00:00.750 travels and comes
// back as 12:00:00.
struct Writer
{
    const Session &session;

    QVariant operator()(const Accessor<QString> &text) const { return (session.*text.get)(); }
    QVariant operator()(const EnergyAccessor &energy) const { return (session.*energy.get)(); }
    QVariant operator()(const Accessor<QDateTime> &time) const { return (session.*time.get)().toSecsSinceEpoch(); }
};

// A key missing from the map gives an invalid QVariant, which converts to an empty string, 0.0 or
// 0. A missing timestamp therefore reads back as the epoch, not as an invalid QDateTime.
struct Reader
{
    Session &session;
    const QVariant &value;

    void operator()(const Accessor<QString> &text) const { (session.*text.set)(value.toString()); }
    void operator()(const EnergyAccessor &energy) const { (session.*energy.set)(value.toDouble()); }
    void operator()(const Accessor<QDateTime> &time) const
    {
        (session.*time.set)(QDateTime::fromSecsSinceEpoch(value.toLongLong()));
    }
};

}

QVariantMap ChargingSessionsDBusSessionMap::toMap(const Session &session)
{
    QVariantMap map;
    for (const Field &field : fields)
        map.insert(QLatin1String(field.key), std::visit(Writer{session}, field.accessor));
    return map;
}

Session ChargingSessionsDBusSessionMap::toSession(const QVariantMap &map)
{
    Session session;
    for (const Field &field : fields) {
        const QVariant value = map.value(QLatin1String(field.key));
        std::visit(Reader{session, value}, field.accessor);
    }
    return session;
}

QList<Session> ChargingSessionsDBusSessionMap::toSessions(const QList<QVariantMap> &maps)
{
    QList<Session> sessions;
    sessions.reserve(maps.count());
    for (const QVariantMap &map : maps)
        sessions.append(toSession(map));
    return sessions;
}

QDateTime ChargingSessionsDBusSessionMap::dateTime(const QVariantMap &map, const QString &key)
{
    // Converts the same way Reader does, so a missing key also gives the epoch here.
    return QDateTime::fromSecsSinceEpoch(map.value(key).toLongLong());
}
