#ifndef STATEMENTTEXTFORMATTER_H
#define STATEMENTTEXTFORMATTER_H

#include "chargingstatement.h"

#include <QString>
#include <QStringList>

// A statement as text: for the terminal, and line by line for the PDF, which
// shows the same words.
class StatementTextFormatter
{
public:
    static QString format(const ChargingStatement &statement);

    // Label and value pairs of the head: car, driver, period, chargers.
    static QList<QStringList> headFields(const ChargingStatement &statement);
    static QStringList tableHeader();
    // The columns of the table whose numbers line up on the right.
    static QList<int> numberColumns();
    static QStringList tableRow(const ChargingStatement::Line &line);
    // Label and value pairs of the totals, with the amount last.
    static QList<QStringList> totalFields(const ChargingStatement &statement);
    // Two sentences: what is wrong, and what to do.
    static QStringList warningText(const ChargingStatement &statement);
    static QString flaggedText(const ChargingStatement::Line &line);
    static QString madeOnText(const ChargingStatement &statement);
    static QString meterText(double kWh);

private:
    static QString fields(const QList<QStringList> &pairs, int labelWidth);
};

#endif // STATEMENTTEXTFORMATTER_H
