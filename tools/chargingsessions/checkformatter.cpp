/*
 * Prints the check command's answer: each session with SessionCheck reasons gets a row, each
 * further reason a row of its own, and a count of flagged sessions follows. With none flagged, one
 * sentence names the power limit instead.
 */
#include "checkformatter.h"

#include "sessioncheck.h"
#include "sessiontableformatter.h"
#include "texttable.h"

QString CheckFormatter::format(const QList<QVariantMap> &sessions, double maxPowerKw)
{
    if (sessions.isEmpty())
        return QStringLiteral("No sessions.\n");

    TextTable table({QStringLiteral("ID"), QStringLiteral("Car"), QStringLiteral("Start"), QStringLiteral("End"),
                     QStringLiteral("kWh"), QStringLiteral("Reason")},
                    {0, 4});
    int flagged = 0;
    for (const QVariantMap &session : sessions) {
        const QStringList reasons = SessionCheck::reasons(session, maxPowerKw);
        if (reasons.isEmpty())
            continue;
        ++flagged;
        // The raw sessionEnergy with four decimals, not rounded to watt hours as a statement bills
        // it.
        const QString energy = QString::number(session.value(QStringLiteral("sessionEnergy")).toDouble(), 'f', 4);
        // One line per reason, the session's own columns on the first.
        table.addRow({SessionTableFormatter::fieldText(session, "sessionId"),
                      SessionTableFormatter::fieldText(session, "carName"),
                      SessionTableFormatter::timeText(session, "startTimestamp"),
                      SessionTableFormatter::timeText(session, "endTimestamp"), energy, reasons.constFirst()});
        for (const QString &reason : reasons.mid(1))
            table.addRow({QString(), QString(), QString(), QString(), QString(), reason});
    }
    const QString count = SessionTableFormatter::sessionCountText(int(sessions.count()));
    // One session reads "The session looks right", more read "All … look right" with the count;
    // the limit prints with up to six significant digits.
    if (flagged == 0)
        return QStringLiteral("%1 (average power up to %2 kW, meter readings and energy agree).\n")
                .arg(sessions.count() == 1 ? QStringLiteral("The session looks right")
                                           : QStringLiteral("All %1 look right").arg(count),
                     QString::number(maxPowerKw, 'g', 6));
    // flagged counts sessions, not reasons, so a session with three reasons counts once.
    return table.text() + QStringLiteral("\nThe numbers of %1 of %2 cannot be true.\n")
            .arg(flagged).arg(count);
}
