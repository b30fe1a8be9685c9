/*
 * Turns a statement into terminal text and provides the parts that the PDF writer draws as well:
 * head and total label/value pairs, table header, rows and number columns, warnings and the
 * made-on line. format() puts them in order: title, head, the session table through TextTable or a
 * no-sessions line, totals, warnings with one line per flagged session, and the made-on line. Both
 * outputs call these same functions, so a text changed here changes in both.
 */
#include "statementtextformatter.h"

#include "billingamount.h"
#include "sessiontableformatter.h"
#include "texttable.h"

namespace {

// The same mark ends a flagged row and opens the warning, which ties the two together.
const QString flagMark = QStringLiteral("!");

}

QString StatementTextFormatter::format(const ChargingStatement &statement)
{
    const QList<QStringList> head = headFields(statement);
    const QList<QStringList> totals = totalFields(statement);
    int labelWidth = 0;
    // One label width serves head and totals, so values start at one column in both blocks;
    // "Chargers:" or "Sessions:" gives 9, and values then start at column 11.
    for (const QStringList &pair : head + totals)
        labelWidth = qMax(labelWidth, int(pair.constFirst().size()));
    QString text = ChargingStatement::title() + QStringLiteral("\n\n") + fields(head, labelWidth)
            + QLatin1Char('\n');
    if (statement.sessionCount() == 0) {
        text += QStringLiteral("No sessions ended in this period.\n");
    } else {
        TextTable table(tableHeader(), numberColumns());
        for (const ChargingStatement::Line &line : statement.lines())
            table.addRow(tableRow(line));
        text += table.text();
    }
    text += QLatin1Char('\n') + fields(totals, labelWidth);
    const QList<ChargingStatement::Line> flagged = statement.flaggedLines();
    if (!flagged.isEmpty()) {
        // The two warning sentences go on separate lines, with the second indented by two spaces,
        // as the flagged lines below are.
        text += QLatin1Char('\n') + warningText(statement).join(QStringLiteral("\n  ")) + QLatin1Char('\n');
        for (const ChargingStatement::Line &line : flagged)
            text += QStringLiteral("  ") + flaggedText(line) + QLatin1Char('\n');
    }
    return text + QLatin1Char('\n') + madeOnText(statement) + QLatin1Char('\n');
}

QList<QStringList> StatementTextFormatter::headFields(const ChargingStatement &statement)
{
    // The driver line is present only when a driver is given. The rule text has an empty label, so
    // it stands as a continuation under the period.
    QList<QStringList> pairs {{QStringLiteral("Car:"), statement.car()}};
    if (!statement.driver().isEmpty())
        pairs.append({QStringLiteral("Driver:"), statement.driver()});
    pairs.append({QStringLiteral("Period:"), statement.periodText()});
    pairs.append({QString(), ChargingStatement::ruleText()});
    const QList<ChargingStatement::Charger> chargers = statement.chargers();
    for (int index = 0; index < chargers.count(); ++index) {
        const ChargingStatement::Charger &charger = chargers.at(index);
        // Only the first charger is labelled, singular or plural by the count; later chargers get
        // empty labels and line up below it.
        const QString label = index > 0 ? QString()
                                        : chargers.count() == 1 ? QStringLiteral("Charger:")
                                                                : QStringLiteral("Chargers:");
        pairs.append({label, QStringLiteral("%1, serial number %2").arg(charger.name, charger.serialNumber)});
    }
    return pairs;
}

QStringList StatementTextFormatter::tableHeader()
{
    // The last column has no title; in each row it holds the flag mark or nothing.
    return {QStringLiteral("Date"), QStringLiteral("Start"), QStringLiteral("End"), QStringLiteral("Meter start"),
            QStringLiteral("Meter end"), QStringLiteral("kWh"), QStringLiteral("Authorized by"), QString()};
}

QList<int> StatementTextFormatter::numberColumns()
{
    // These are indices into tableHeader(): meter start, meter end and kWh.
    return {3, 4, 5};
}

QStringList StatementTextFormatter::tableRow(const ChargingStatement::Line &line)
{
    return {ChargingStatement::dateText(line.date), line.start, line.end, meterText(line.meterStart),
            meterText(line.meterEnd), BillingAmount::kWhText(line.wattHours), line.authorizedBy,
            line.reasons.isEmpty() ? QString() : flagMark};
}

QList<QStringList> StatementTextFormatter::totalFields(const ChargingStatement &statement)
{
    const QString currency = statement.currency();
    const QString energy = BillingAmount::kWhText(statement.totalWattHours()) + QStringLiteral(" kWh");
    const QString price = BillingAmount::priceText(statement.priceMillionths()) + QLatin1Char(' ') + currency;
    QString priceBasis = price + QStringLiteral(" per kWh");
    // The amount line shows how the amount follows: energy times price, plus the base fee when
    // there is one.
    QString calculation = QStringLiteral("%1 x %2").arg(energy, price);
    // A base fee of zero or less does not appear in either the price basis or the calculation.
    if (statement.baseFeeMillionths() > 0) {
        const QString fee = BillingAmount::priceText(statement.baseFeeMillionths()) + QLatin1Char(' ') + currency;
        priceBasis += QStringLiteral(", base fee %1").arg(fee);
        calculation += QStringLiteral(" + %1").arg(fee);
    }
    return {{QStringLiteral("Sessions:"), QString::number(statement.sessionCount())},
            {QStringLiteral("Energy:"), energy},
            {QStringLiteral("Price:"), priceBasis},
            {QStringLiteral("Amount:"), QStringLiteral("%1 %2 (%3)").arg(BillingAmount::centsText(statement.amountCents()),
                                                                       currency, calculation)}};
}

QStringList StatementTextFormatter::warningText(const ChargingStatement &statement)
{
    // The count picks the grammar: 1 gives "It is counted above; check it", any other count gives
    // "They are ... them".
    const int count = int(statement.flaggedLines().count());
    return {QStringLiteral("%1 Warning: the numbers of %2 cannot be true.")
                    .arg(flagMark, SessionTableFormatter::sessionCountText(count)),
            QStringLiteral("%1 counted above; check %2 before the statement is signed:")
                    .arg(count == 1 ? QStringLiteral("It is") : QStringLiteral("They are"),
                         count == 1 ? QStringLiteral("it") : QStringLiteral("them"))};
}

QString StatementTextFormatter::flaggedText(const ChargingStatement::Line &line)
{
    return QStringLiteral("%1 %2 (session %3): %4").arg(ChargingStatement::dateText(line.date), line.start,
                                                        line.sessionId, line.reasons.join(QStringLiteral("; ")));
}

QString StatementTextFormatter::madeOnText(const ChargingStatement &statement)
{
    return QStringLiteral("Made on %1 with chargingsessions from the charger's recorded meter readings.")
            .arg(ChargingStatement::dateText(statement.madeOn()));
}

QString StatementTextFormatter::meterText(double kWh)
{
    // Four decimals with a point and no grouping, so 12345.6 gives "12345.6000".
    return QString::number(kWh, 'f', 4);
}

QString StatementTextFormatter::fields(const QList<QStringList> &pairs, int labelWidth)
{
    QString text;
    for (const QStringList &pair : pairs)
        text += pair.constFirst().leftJustified(labelWidth) + QStringLiteral("  ") + pair.constLast()
                + QLatin1Char('\n');
    return text;
}
