/*
 * Builds the text summary: a per-car-and-month section, a per-user section and a total line, with
 * aligned columns and a bar of '#' after each row. format() collects the cells, section() measures
 * the column widths and the room left for bars within the given width, and one kWh-per-character
 * scale is chosen across both sections before text() writes the rows. With a price, each car and
 * month gets an amount in cents, and the total is the sum of those amounts.
 */
#include "summaryformatter.h"

#include "billingamount.h"
#include "sessiontableformatter.h"

#include <algorithm>

namespace {

const QString gap = QStringLiteral("  ");
const QChar barCharacter = QLatin1Char('#');

QString energyText(double kWh)
{
    return QString::number(kWh, 'f', 2);
}

QString padded(const QStringList &cells, const QList<int> &widths, int numberColumns)
{
    QStringList parts;
    for (int column = 0; column < cells.count(); ++column) {
        // Names on the left, numbers on the right.
        const bool number = column >= cells.count() - numberColumns;
        parts.append(number ? cells.at(column).rightJustified(widths.at(column))
                            : cells.at(column).leftJustified(widths.at(column)));
    }
    return parts.join(gap);
}

// Names and the month are text; the rest are numbers.
int numberColumns(const QStringList &header)
{
    // The month is text beside the name, so a header with "Month" has two text columns and any
    // other header has one.
    return int(header.count()) - (header.contains(QStringLiteral("Month")) ? 2 : 1);
}

}

QString SummaryFormatter::format(const SessionSummary &summary, int width, const StatementOptions &pricing)
{
    // Without sessions no section or total line is written.
    if (summary.sessionCount() == 0)
        return QStringLiteral("No sessions.\n");

    QStringList carHeader {QStringLiteral("Car"), QStringLiteral("Month"), QStringLiteral("Sessions"),
                           QStringLiteral("kWh")};
    if (pricing.hasPrice())
        carHeader.append(pricing.currency);
    QList<QStringList> carRows;
    QList<double> carEnergies;
    // Each car and month is billed on its own; the total is their sum.
    qint64 totalCents = 0;
    // Summing the cents of each row, instead of pricing the total energy, keeps the total equal to
    // the sum of the amounts shown.
    for (const SessionSummary::Row &row : summary.carMonths()) {
        QStringList cells {SessionTableFormatter::cellText(row.name), row.month, QString::number(row.sessionCount),
                           energyText(row.energy)};
        if (pricing.hasPrice()) {
            const qint64 cents = BillingAmount::cents(row.wattHours, pricing.priceMillionths, 0);
            cells.append(BillingAmount::centsText(cents));
            totalCents += cents;
        }
        carRows.append(cells);
        carEnergies.append(row.energy);
    }
    QList<QStringList> userRows;
    QList<double> userEnergies;
    for (const SessionSummary::Row &row : summary.users()) {
        userRows.append({SessionTableFormatter::cellText(row.name), QString::number(row.sessionCount),
                         energyText(row.energy)});
        userEnergies.append(row.energy);
    }

    const Section cars = section(QStringLiteral("Per car and month"), carHeader, carRows, carEnergies, width);
    const Section users = section(QStringLiteral("Per authorized user"),
                                  {QStringLiteral("User"), QStringLiteral("Sessions"), QStringLiteral("kWh")},
                                  userRows, userEnergies, width);
    // The scale at which the largest bar of each section just fits, and the
    // coarser of the two for both.
    double kWhPerCharacter = 0.0;
    for (const Section &part : {cars, users}) {
        // A section without room for bars does not count toward the scale.
        if (part.barWidth <= 0)
            continue;
        const double largest = *std::max_element(part.energies.constBegin(), part.energies.constEnd());
        // The coarser scale is the larger number of kWh per character. If cars have 120 kWh at
        // most over 40 characters (3) and users 200 kWh over 50 characters (4), the scale is 4:
        // the largest user bar fills 50 characters and the largest car bar 30.
        kWhPerCharacter = std::max(kWhPerCharacter, largest / part.barWidth);
    }
    QString total = QStringLiteral("\nTotal: %1, %2 kWh").arg(SessionTableFormatter::sessionCountText(summary.sessionCount()),
                                                              energyText(summary.energy()));
    if (pricing.hasPrice())
        total += QStringLiteral(", %1 %2 at %3 %2 per kWh").arg(BillingAmount::centsText(totalCents), pricing.currency,
                                                                BillingAmount::priceText(pricing.priceMillionths));
    return text(cars, kWhPerCharacter) + QLatin1Char('\n') + text(users, kWhPerCharacter) + total + QLatin1Char('\n');
}

SummaryFormatter::Section SummaryFormatter::section(const QString &title, const QStringList &header,
                                                    const QList<QStringList> &rows, const QList<double> &energies,
                                                    int width)
{
    Section part {title, header, rows, energies, {}, 0};
    for (const QString &cell : header)
        part.widths.append(int(cell.size()));
    for (const QStringList &cells : rows) {
        for (int column = 0; column < cells.count(); ++column)
            part.widths[column] = qMax(part.widths.at(column), int(cells.at(column).size()));
    }
    int textWidth = 0;
    // Each column is counted with one gap after it, which also covers the gap before the bar.
    for (int columnWidth : std::as_const(part.widths))
        textWidth += columnWidth + int(gap.size());
    // What is left of the width is room for bars; when the text alone fills the width or more,
    // this is 0 and the section draws no bars.
    part.barWidth = qMax(0, width - textWidth);
    return part;
}

QString SummaryFormatter::text(const Section &section, double kWhPerCharacter)
{
    const int numbers = numberColumns(section.header);
    // The header is trimmed because no bar follows it.
    QString text = section.title + QLatin1Char('\n') + padded(section.header, section.widths, numbers).trimmed()
            + QLatin1Char('\n');
    for (int index = 0; index < section.rows.count(); ++index) {
        QString line = padded(section.rows.at(index), section.widths, numbers);
        const QString rowBar = bar(section.energies.at(index), kWhPerCharacter, section.barWidth);
        // An empty bar adds no gap, so the line ends with its last number.
        if (!rowBar.isEmpty())
            line += gap + rowBar;
        text += line + QLatin1Char('\n');
    }
    return text;
}

QString SummaryFormatter::bar(double energy, double kWhPerCharacter, int barWidth)
{
    if (kWhPerCharacter <= 0.0 || barWidth <= 0)
        return QString();
    // The length is rounded and then clamped: 30 kWh at 4 kWh per character is 7.5, which qRound
    // makes 8. The clamp keeps any length within barWidth.
    const int length = qBound(0, qRound(energy / kWhPerCharacter), barWidth);
    return QString(length, barCharacter);
}
