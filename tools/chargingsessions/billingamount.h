#ifndef BILLINGAMOUNT_H
#define BILLINGAMOUNT_H

#include <QString>

// Energy and money in whole units (watt hours, millionths of the currency,
// cents), so an amount is the exact product of the kWh a statement shows and
// the price a person typed, rounded to cents once at the end. Binary floating
// point would round on every step and miss a cent now and then.
class BillingAmount
{
public:
    // "0.34", "0,34" or "12": a number with a decimal point or a decimal
    // comma and at most six decimals. False for anything else.
    static bool parseMillionths(const QString &text, qint64 *millionths);

    // A session's energy as it is billed: meter jitter below 0.001 kWh
    // (negative values included) counts as nothing, the rest to the watt hour.
    static qint64 wattHours(double kWh);

    // wattHours at a price per kWh, plus a fixed fee, rounded half up to cents.
    static qint64 cents(qint64 wattHours, qint64 priceMillionths, qint64 feeMillionths);

    // "12.345" or "12,345".
    static QString kWhText(qint64 wattHours, QChar decimalPoint = QLatin1Char('.'));
    // "10.15" or "10,15".
    static QString centsText(qint64 cents, QChar decimalPoint = QLatin1Char('.'));
    // A price as given, with at least two decimals: "0.34", "0.3456".
    static QString priceText(qint64 millionths, QChar decimalPoint = QLatin1Char('.'));

private:
    static QString fixedText(qint64 value, int decimals, QChar decimalPoint);
};

#endif // BILLINGAMOUNT_H
