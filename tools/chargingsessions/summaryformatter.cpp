#include "summaryformatter.h"

#include "sessiontableformatter.h"

#include <algorithm>

namespace {

const QString gap = QStringLiteral("  ");
const QChar barCharacter = QLatin1Char('#');

QString energyText(double kWh)
{
    return QString::number(kWh, 'f', 2);
}

QString padded(const QStringList &cells, const QList<int> &widths)
{
    QStringList parts;
    for (int column = 0; column < cells.count(); ++column) {
        // Names on the left, numbers on the right.
        const bool number = column >= cells.count() - 2;
        parts.append(number ? cells.at(column).rightJustified(widths.at(column))
                            : cells.at(column).leftJustified(widths.at(column)));
    }
    return parts.join(gap);
}

}

QString SummaryFormatter::format(const SessionSummary &summary, int width)
{
    if (summary.sessionCount() == 0)
        return QStringLiteral("No sessions.\n");

    QList<QStringList> carRows;
    QList<double> carEnergies;
    for (const SessionSummary::Row &row : summary.carMonths()) {
        carRows.append({SessionTableFormatter::cellText(row.name), row.month, QString::number(row.sessionCount),
                        energyText(row.energy)});
        carEnergies.append(row.energy);
    }
    QList<QStringList> userRows;
    QList<double> userEnergies;
    for (const SessionSummary::Row &row : summary.users()) {
        userRows.append({SessionTableFormatter::cellText(row.name), QString::number(row.sessionCount),
                         energyText(row.energy)});
        userEnergies.append(row.energy);
    }

    return section(QStringLiteral("Per car and month"),
                   {QStringLiteral("Car"), QStringLiteral("Month"), QStringLiteral("Sessions"), QStringLiteral("kWh")},
                   carRows, carEnergies, width)
            + QLatin1Char('\n')
            + section(QStringLiteral("Per authorized user"),
                      {QStringLiteral("User"), QStringLiteral("Sessions"), QStringLiteral("kWh")},
                      userRows, userEnergies, width)
            + QStringLiteral("\nTotal: %1 sessions, %2 kWh\n").arg(summary.sessionCount())
                      .arg(energyText(summary.energy()));
}

QString SummaryFormatter::section(const QString &title, const QStringList &header, const QList<QStringList> &rows,
                                  const QList<double> &energies, int width)
{
    QList<int> widths;
    for (const QString &cell : header)
        widths.append(int(cell.size()));
    for (const QStringList &cells : rows) {
        for (int column = 0; column < cells.count(); ++column)
            widths[column] = qMax(widths.at(column), int(cells.at(column).size()));
    }
    int textWidth = 0;
    for (int columnWidth : widths)
        textWidth += columnWidth + int(gap.size());
    const int barWidth = qMax(0, width - textWidth);
    const double maximum = *std::max_element(energies.constBegin(), energies.constEnd());

    QString text = title + QLatin1Char('\n') + padded(header, widths).trimmed() + QLatin1Char('\n');
    for (int index = 0; index < rows.count(); ++index) {
        QString line = padded(rows.at(index), widths);
        const QString rowBar = bar(energies.at(index), maximum, barWidth);
        if (!rowBar.isEmpty())
            line += gap + rowBar;
        text += line + QLatin1Char('\n');
    }
    return text;
}

QString SummaryFormatter::bar(double energy, double maximum, int barWidth)
{
    if (maximum <= 0.0 || barWidth <= 0)
        return QString();
    const int length = qBound(0, qRound(energy / maximum * barWidth), barWidth);
    return QString(length, barCharacter);
}
