#ifndef SESSIONTABLEFORMATTER_H
#define SESSIONTABLEFORMATTER_H

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

// The session maps of GetSessions as a plain-text table for people: id,
// charger, car, start, end (local time), kWh, authorized user, trigger user,
// one line per session in the order given.
class SessionTableFormatter
{
public:
    static QString format(const QList<QVariantMap> &sessions);

    // Text as it may stand in a column: control characters would break the
    // line or the alignment, so they become blanks.
    static QString cellText(const QString &text);

private:
    static QStringList row(const QVariantMap &session);
    static QString line(const QStringList &cells, const QList<int> &widths);
};

#endif // SESSIONTABLEFORMATTER_H
