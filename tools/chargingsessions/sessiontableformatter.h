#ifndef SESSIONTABLEFORMATTER_H
#define SESSIONTABLEFORMATTER_H

#include "sessioncheck.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

// The session maps of GetSessions as a plain-text table for people: id,
// charger, car, start, end (local time), duration, kWh, authorized user,
// trigger user, one line per session in the order given. A session whose
// numbers cannot be true is marked with "!" (SessionCheck says why).
class SessionTableFormatter
{
public:
    static QString format(const QList<QVariantMap> &sessions,
                          double maxPowerKw = SessionCheck::defaultMaxPowerKw);

    // Text as it may stand in a column: control characters would break the
    // line or the alignment, so they become blanks.
    static QString cellText(const QString &text);
    // A text field of a session map, as cellText() makes it.
    static QString fieldText(const QVariantMap &session, const char *key);
    // A time of a session map in local time, "yyyy-MM-dd hh:mm".
    static QString timeText(const QVariantMap &session, const char *key);

    // "1 session", "2 sessions".
    static QString sessionCountText(int count);

    // "2:30" for two and a half hours.
    static QString durationText(qint64 seconds);

private:
    static QStringList row(const QVariantMap &session, bool flagged);
};

#endif // SESSIONTABLEFORMATTER_H
