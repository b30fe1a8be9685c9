#ifndef SUMMARYFORMATTER_H
#define SUMMARYFORMATTER_H

#include "sessionsummary.h"

#include <QString>
#include <QStringList>

// A summary as text for a terminal of a given width: per car and month, then
// per authorized user, each row with a bar whose length follows its kWh. The
// row with the most kWh fills the line to the last column; the bars vanish
// on a terminal too narrow for the numbers.
class SummaryFormatter
{
public:
    static QString format(const SessionSummary &summary, int width);

private:
    static QString section(const QString &title, const QStringList &header, const QList<QStringList> &rows,
                           const QList<double> &energies, int width);
    static QString bar(double energy, double maximum, int barWidth);
};

#endif // SUMMARYFORMATTER_H
