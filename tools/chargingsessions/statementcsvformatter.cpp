/*
 * Builds the CSV bytes of a statement in three blocks separated by blank lines: label;value lines
 * for the head, the session table with its header row, and label;value lines for the totals. Every
 * line goes through line(), which strips semicolons from each field so that no text can add a
 * column. Numbers get a decimal comma, either by passing the comma to BillingAmount or by the
 * replacement in meter(). The whole text is encoded as UTF-8 at the end.
 */
#include "statementcsvformatter.h"

#include "billingamount.h"
#include "statementtextformatter.h"

namespace {

const QChar comma = QLatin1Char(',');

// Semicolons are removed rather than quoted, so "A;B" becomes "AB"; no other character is changed.
QString field(const QString &text)
{
    QString cleaned = text;
    return cleaned.remove(QLatin1Char(';'));
}

QString line(const QStringList &fields)
{
    QStringList cleaned;
    for (const QString &text : fields)
        cleaned.append(field(text));
    return cleaned.join(QLatin1Char(';')) + QLatin1Char('\n');
}

QString meter(double kWh)
{
    // meterText gives four decimals with a point and no grouping, so 12.5 becomes "12.5000" and
    // then "12,5000".
    return StatementTextFormatter::meterText(kWh).replace(QLatin1Char('.'), comma);
}

}

QByteArray StatementCsvFormatter::format(const ChargingStatement &statement)
{
    const QString currency = statement.currency();
    QString text = line({ChargingStatement::title()});
    text += line({QStringLiteral("Car"), statement.car()});
    text += line({QStringLiteral("Driver"), statement.driver()});
    text += line({QStringLiteral("Period"), statement.periodText()});
    text += line({QStringLiteral("Rule"), ChargingStatement::ruleText()});
    for (const ChargingStatement::Charger &charger : statement.chargers())
        text += line({QStringLiteral("Charger"), charger.name, QStringLiteral("Serial number"), charger.serialNumber});
    text += line({QStringLiteral("Made on"), ChargingStatement::dateText(statement.madeOn())});
    // A bare line feed, not passed through line(), gives the empty line between blocks.
    text += QLatin1Char('\n');

    text += line({QStringLiteral("Session ID"), QStringLiteral("Date"), QStringLiteral("Start"), QStringLiteral("End"),
                  QStringLiteral("Meter start [kWh]"), QStringLiteral("Meter end [kWh]"),
                  QStringLiteral("Energy [kWh]"), QStringLiteral("Authorized by"), QStringLiteral("Check")});
    // Each session row has the nine fields of the header above, in the same order. Its reasons are
    // joined with " / " into the Check column, which stays empty when a session has no reasons.
    for (const ChargingStatement::Line &sessionLine : statement.lines())
        text += line({sessionLine.sessionId, ChargingStatement::dateText(sessionLine.date), sessionLine.start,
                      sessionLine.end, meter(sessionLine.meterStart), meter(sessionLine.meterEnd),
                      BillingAmount::kWhText(sessionLine.wattHours, comma), sessionLine.authorizedBy,
                      sessionLine.reasons.join(QStringLiteral(" / "))});
    text += QLatin1Char('\n');

    text += line({QStringLiteral("Sessions"), QString::number(statement.sessionCount())});
    text += line({QStringLiteral("Energy [kWh]"), BillingAmount::kWhText(statement.totalWattHours(), comma)});
    // The currency goes into the label, for example "Price per kWh [EUR]", so the value field
    // holds only the number.
    text += line({QStringLiteral("Price per kWh [%1]").arg(currency),
                  BillingAmount::priceText(statement.priceMillionths(), comma)});
    text += line({QStringLiteral("Base fee [%1]").arg(currency),
                  BillingAmount::priceText(statement.baseFeeMillionths(), comma)});
    text += line({QStringLiteral("Amount [%1]").arg(currency), BillingAmount::centsText(statement.amountCents(), comma)});
    return text.toUtf8();
}
