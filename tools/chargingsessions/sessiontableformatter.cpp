/*
 * Renders session maps as a text table for people, one row per session. A row is marked wherever
 * SessionCheck finds any reason, and a closing note counts the marked sessions. format builds the
 * table and counts the marks. row assembles the cells and passes free text through cellText, so
 * control and separator characters cannot break a row across lines.
 */
#include "sessiontableformatter.h"

#include "sessionsummary.h"
#include "texttable.h"

#include <chargingsessionsdbussessionmap.h>

namespace {

const QString dateTimeFormat = QStringLiteral("yyyy-MM-dd hh:mm");
const QString flagMark = QStringLiteral("!");

QString energyText(const QVariantMap &session)
{
    // Shows the counted energy, so jitter below 0.001 kWh appears as 0.00, just as the summary
    // counts it.
    return QString::number(SessionSummary::countedEnergy(session.value(QStringLiteral("sessionEnergy")).toDouble()),
                           'f', 2);
}

}

QString SessionTableFormatter::format(const QList<QVariantMap> &sessions, double maxPowerKw)
{
    // An empty list gives a one-line message instead of an empty table.
    if (sessions.isEmpty())
        return QStringLiteral("No sessions.\n");

    // The second list names columns 0, 5 and 6, which are ID, Duration and kWh.
    TextTable table({QStringLiteral("ID"), QStringLiteral("Charger"), QStringLiteral("Car"), QStringLiteral("Start"),
                     QStringLiteral("End"), QStringLiteral("Duration"), QStringLiteral("kWh"),
                     QStringLiteral("Authorized"), QStringLiteral("Trigger"), QStringLiteral("Check")},
                    {0, 5, 6});
    int flagged = 0;
    for (const QVariantMap &session : sessions) {
        // Only whether any reason exists is used here; the reason texts are left to the check
        // command the note names.
        const bool sessionFlagged = !SessionCheck::reasons(session, maxPowerKw).isEmpty();
        if (sessionFlagged)
            ++flagged;
        table.addRow(row(session, sessionFlagged));
    }
    QString text = table.text();
    if (flagged > 0)
        text += QStringLiteral("%1 The numbers of %2 cannot be true; \"chargingsessions check\" says why.\n")
                .arg(flagMark, sessionCountText(flagged));
    return text;
}

QString SessionTableFormatter::cellText(const QString &text)
{
    QString cell = text;
    for (QChar &character : cell) {
        // Each character is replaced rather than removed, which keeps the text's length. Newlines,
        // tabs and Unicode line or paragraph separators would otherwise split a row.
        if (character.category() == QChar::Other_Control || character == QChar::LineSeparator
                || character == QChar::ParagraphSeparator)
            character = QLatin1Char(' ');
    }
    return cell;
}

QString SessionTableFormatter::fieldText(const QVariantMap &session, const char *key)
{
    return cellText(session.value(QLatin1String(key)).toString());
}

QString SessionTableFormatter::timeText(const QVariantMap &session, const char *key)
{
    return ChargingSessionsDBusSessionMap::dateTime(session, QLatin1String(key)).toString(dateTimeFormat);
}

QString SessionTableFormatter::sessionCountText(int count)
{
    // One session takes the singular, so the note reads "1 session".
    return count == 1 ? QStringLiteral("1 session") : QStringLiteral("%1 sessions").arg(count);
}

QString SessionTableFormatter::durationText(qint64 seconds)
{
    // Negative durations show as 0:00. Example: 5430 s is 90 whole minutes, shown as 1:30.
    const qint64 minutes = qMax<qint64>(0, seconds) / 60;
    return QStringLiteral("%1:%2").arg(minutes / 60).arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

QStringList SessionTableFormatter::row(const QVariantMap &session, bool flagged)
{
    // The duration comes from these same converted date-times, so it agrees with the start and end
    // shown.
    const QDateTime start = ChargingSessionsDBusSessionMap::dateTime(session, QStringLiteral("startTimestamp"));
    const QDateTime end = ChargingSessionsDBusSessionMap::dateTime(session, QStringLiteral("endTimestamp"));
    return {fieldText(session, "sessionId"), fieldText(session, "chargerName"), fieldText(session, "carName"),
            start.toString(dateTimeFormat), end.toString(dateTimeFormat), durationText(start.secsTo(end)),
            energyText(session), fieldText(session, "authorizedUsername"), fieldText(session, "triggerUsername"),
            flagged ? flagMark : QString()};
}
