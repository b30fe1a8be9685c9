#ifndef CHARGINGSESSIONSDBUSREPLYSIZE_H
#define CHARGINGSESSIONSDBUSREPLYSIZE_H

#include <QString>
#include <QVariantMap>

// How large a GetSessions reply may grow, what one session adds to it, and
// the error that answers a call whose sessions would not fit.
//
// The bus does not refuse a message that is too large: dbus-daemon drops the
// connection that sent it, and with it the service name and the energy
// manager client that share the connection. Its max_message_size is 32 MiB
// unless the bus configuration sets another (the system bus configuration
// leaves it at that); libdbus itself takes up to 128 MiB for a message and
// 64 MiB for an array, so the daemon's limit is the one that applies. A reply
// stays a quarter below it, which leaves room for the message header and for
// a bus configured a little tighter.
class ChargingSessionsDBusReplySize
{
public:
    static constexpr qint64 busMessageLimit = 32 * 1024 * 1024;
    static constexpr qint64 replyBudget = busMessageLimit / 4 * 3;

    // The bytes a session map takes as one element of the reply's "av", at
    // most: every alignment padding is counted in full, so the reply is never
    // larger than the sum over its sessions (plus its header and the array's
    // length).
    static qint64 ofSessionMap(const QVariantMap &map);

    // The error message of a call whose sessions would not fit, and the
    // number of sessions it names (-1 for any other message), for callers
    // that then ask again in parts.
    static QString tooManySessionsMessage(qint64 sessionCount);
    static qint64 sessionCountOfMessage(const QString &message);

private:
    static qint64 utf8Size(const QString &text);
    static qint64 ofValue(const QVariant &value);
};

#endif // CHARGINGSESSIONSDBUSREPLYSIZE_H
