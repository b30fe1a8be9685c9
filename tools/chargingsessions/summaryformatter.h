#ifndef SUMMARYFORMATTER_H
#define SUMMARYFORMATTER_H

#include "sessionsummary.h"
#include "statementoptions.h"

#include <QString>
#include <QStringList>

// A summary as text for a terminal of a given width: per car and month, then
// per authorized user, each row with a bar whose length follows its kWh. All
// bars share one scale, so equal kWh draw equal bars in both tables; the
// longest bar that fits ends at the last column, and the bars vanish on a
// terminal too narrow for the numbers. With a price, each car and month also
// shows its amount.
class SummaryFormatter
{
public:
    static QString format(const SessionSummary &summary, int width, const StatementOptions &pricing = {});

private:
    struct Section
    {
        QString title;
        QStringList header;
        QList<QStringList> rows;
        QList<double> energies;
        QList<int> widths;
        int barWidth = 0;
    };

    static Section section(const QString &title, const QStringList &header, const QList<QStringList> &rows,
                           const QList<double> &energies, int width);
    static QString text(const Section &section, double kWhPerCharacter);
    static QString bar(double energy, double kWhPerCharacter, int barWidth);
};

#endif // SUMMARYFORMATTER_H
