#ifndef TOOLSESSIONFIXTURE_H
#define TOOLSESSIONFIXTURE_H

#include <QList>
#include <QVariantMap>

// Session maps as GetSessions delivers them, for the tool's formatters and
// export. Times are given in UTC; useUtc() makes local time UTC, so the
// expected texts hold on any machine.
//
//   7   Family car  2026-11-03 08:00-10:30  12.5 kWh    alice
//   8   Van         2026-11-20 18:00-21:15  30.25 kWh   bob, triggered by carol,
//                                                       charger "Carport; east"
//   9   Family car  2026-12-01 07:00-07:45  5 kWh       alice
//   10  Family car  2026-12-02 22:10-23:05  -0.0004 kWh (meter jitter), no user
//
// statementSessions() adds two, over two months and two cars as a statement
// sees them:
//   11  Family car  2026-11-30 23:30 to 2026-12-01 00:15  0.75 kWh  alice
//                   (ended on the first of December: a December session)
//   12  Van         2026-12-10 19:00-21:00  14 kWh  bob
class ToolSessionFixture
{
public:
    static void useUtc();
    static QList<QVariantMap> sessions();
    static QList<QVariantMap> statementSessions();
    // One session of the Family car for a check: times in seconds since the
    // epoch, meters and energy in kWh.
    static QVariantMap checkSession(const QString &id, qint64 start, qint64 end, double meterStart, double meterEnd,
                               double energy);
};

#endif // TOOLSESSIONFIXTURE_H
