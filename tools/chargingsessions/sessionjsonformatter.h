#ifndef SESSIONJSONFORMATTER_H
#define SESSIONJSONFORMATTER_H

#include <QByteArray>
#include <QList>
#include <QVariantMap>

// The session maps of GetSessions as one JSON array of objects with the
// service's keys and values, for scripts.
class SessionJsonFormatter
{
public:
    static QByteArray format(const QList<QVariantMap> &sessions);
};

#endif // SESSIONJSONFORMATTER_H
