/*
 * Keeps billing arithmetic in integers: a typed price parses to millionths, metered kWh round to
 * watt hours, and cents combines them with the fee and rounds once. The text helpers print these
 * integers back with a fixed number of decimals.
 */
#include "billingamount.h"

#include <QRegularExpression>

#include <cmath>

namespace {

const int priceDecimals = 6;
// Kept below a million per unit, so no product of a month's energy and a
// price comes near the range of the integers.
const int maximumIntegerDigits = 6;

}

bool BillingAmount::parseMillionths(const QString &text, qint64 *millionths)
{
    // One to six whole digits, then optionally a point or comma and one to six decimals; the
    // anchors reject signs, spaces and exponents.
    const QRegularExpression number(QStringLiteral("^(\\d{1,%1})(?:[.,](\\d{1,%2}))?$")
                                           .arg(maximumIntegerDigits).arg(priceDecimals));
    const QRegularExpressionMatch match = number.match(text);
    if (!match.hasMatch())
        return false;
    // Pads the decimals on the right to six, so "0,34" yields 340000 and a plain "12" yields
    // 12000000.
    const QString decimals = match.captured(2).leftJustified(priceDecimals, QLatin1Char('0'));
    *millionths = match.captured(1).toLongLong() * 1000000 + decimals.toLongLong();
    return true;
}

qint64 BillingAmount::wattHours(double kWh)
{
    // The negated comparison also sends NaN to zero, since any comparison with NaN is false.
    if (!(kWh >= 0.001) || !std::isfinite(kWh))
        return 0;
    return qRound64(kWh * 1000.0);
}

qint64 BillingAmount::cents(qint64 wattHours, qint64 priceMillionths, qint64 feeMillionths)
{
    // In billionths: Wh x (millionths per kWh) and the fee x 1000.
    const __int128 billionths = __int128(wattHours) * priceMillionths + __int128(feeMillionths) * 1000;
    // Ten million billionths make a cent, and adding half first rounds half up: 12345 Wh at 340000
    // is 4197300000 billionths, so 420 cents.
    const __int128 perCent = 10000000;
    return qint64((billionths + perCent / 2) / perCent);
}

QString BillingAmount::kWhText(qint64 wattHours, QChar decimalPoint)
{
    return fixedText(wattHours, 3, decimalPoint);
}

QString BillingAmount::centsText(qint64 cents, QChar decimalPoint)
{
    return fixedText(cents, 2, decimalPoint);
}

QString BillingAmount::priceText(qint64 millionths, QChar decimalPoint)
{
    QString text = fixedText(millionths, priceDecimals, decimalPoint);
    // Size minus the point's index counts the point and the decimals, so at least two decimals
    // stay: "0.340000" becomes "0.34".
    while (text.endsWith(QLatin1Char('0')) && text.size() - text.indexOf(decimalPoint) > 3)
        text.chop(1);
    return text;
}

QString BillingAmount::fixedText(qint64 value, int decimals, QChar decimalPoint)
{
    qint64 scale = 1;
    for (int i = 0; i < decimals; ++i)
        scale *= 10;
    const QString sign = value < 0 ? QStringLiteral("-") : QString();
    // The sign is printed on its own, so division and remainder below work on a magnitude.
    const qint64 magnitude = value < 0 ? -value : value;
    return sign + QString::number(magnitude / scale) + decimalPoint
            + QString::number(magnitude % scale).rightJustified(decimals, QLatin1Char('0'));
}
