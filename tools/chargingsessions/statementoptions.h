#ifndef STATEMENTOPTIONS_H
#define STATEMENTOPTIONS_H

#include <QDate>
#include <QString>

// What a statement (and a summary with a price) is made with, beyond the
// sessions: the price basis, who drove, where it goes and when it is made.
struct StatementOptions
{
    // Millionths of the currency per kWh; -1 when no price was given.
    qint64 priceMillionths = -1;
    // The month's share of a fixed fee, in millionths of the currency.
    qint64 baseFeeMillionths = 0;
    QString currency = QStringLiteral("EUR");
    QString driver;
    QString csvPath;
    QString pdfPath;
    // The date the statement names as the day it was made; also what "last
    // month" is counted from.
    QDate madeOn;

    bool hasPrice() const { return priceMillionths >= 0; }
};

#endif // STATEMENTOPTIONS_H
