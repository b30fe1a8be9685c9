#include "sessiontableformatter.h"

#include "sessionmapconverter.h"
#include "sessionsummary.h"

namespace {

const QString dateTimeFormat = QStringLiteral("yyyy-MM-dd hh:mm");
// Columns whose numbers line up on the right.
const QList<int> rightAlignedColumns {0, 5};

QString energyText(const QVariantMap &session)
{
    return QString::number(SessionSummary::countedEnergy(session.value(QStringLiteral("sessionEnergy")).toDouble()),
                           'f', 2);
}

}

QString SessionTableFormatter::format(const QList<QVariantMap> &sessions)
{
    if (sessions.isEmpty())
        return QStringLiteral("No sessions.\n");

    QList<QStringList> rows {{QStringLiteral("ID"), QStringLiteral("Charger"), QStringLiteral("Car"),
                              QStringLiteral("Start"), QStringLiteral("End"), QStringLiteral("kWh"),
                              QStringLiteral("Authorized"), QStringLiteral("Trigger")}};
    for (const QVariantMap &session : sessions)
        rows.append(row(session));

    QList<int> widths(rows.constFirst().count(), 0);
    for (const QStringList &cells : rows) {
        for (int column = 0; column < cells.count(); ++column)
            widths[column] = qMax(widths.at(column), int(cells.at(column).size()));
    }
    QString text;
    for (const QStringList &cells : rows)
        text += line(cells, widths);
    return text;
}

QString SessionTableFormatter::cellText(const QString &text)
{
    QString cell = text;
    for (QChar &character : cell) {
        if (character.category() == QChar::Other_Control || character == QChar::LineSeparator
                || character == QChar::ParagraphSeparator)
            character = QLatin1Char(' ');
    }
    return cell;
}

QStringList SessionTableFormatter::row(const QVariantMap &session)
{
    const auto value = [&session](const char *key) { return cellText(session.value(QLatin1String(key)).toString()); };
    const auto time = [&session](const char *key) {
        return SessionMapConverter::dateTime(session, QLatin1String(key)).toString(dateTimeFormat);
    };
    return {value("sessionId"), value("chargerName"), value("carName"), time("startTimestamp"),
            time("endTimestamp"), energyText(session),
            value("authorizedUsername"), value("triggerUsername")};
}

QString SessionTableFormatter::line(const QStringList &cells, const QList<int> &widths)
{
    QStringList padded;
    for (int column = 0; column < cells.count(); ++column) {
        const QString &cell = cells.at(column);
        padded.append(rightAlignedColumns.contains(column) ? cell.rightJustified(widths.at(column))
                                                           : cell.leftJustified(widths.at(column)));
    }
    QString text = padded.join(QStringLiteral("  "));
    while (text.endsWith(QLatin1Char(' ')))
        text.chop(1);
    return text + QLatin1Char('\n');
}
