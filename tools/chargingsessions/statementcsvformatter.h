#ifndef STATEMENTCSVFORMATTER_H
#define STATEMENTCSVFORMATTER_H

#include "chargingstatement.h"

#include <QByteArray>

// A statement as CSV in the manner of the mailed reports: fields separated
// by ";" (removed from texts), numbers with a decimal comma, one line feed
// per line, UTF-8 without a byte order mark. The head and the totals are
// label;value lines around the table of sessions.
class StatementCsvFormatter
{
public:
    static QByteArray format(const ChargingStatement &statement);
};

#endif // STATEMENTCSVFORMATTER_H
