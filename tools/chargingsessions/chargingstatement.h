#ifndef CHARGINGSTATEMENT_H
#define CHARGINGSTATEMENT_H

#include "statementoptions.h"
#include "toolrequest.h"

#include <QDate>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVariantMap>

// The statement of one car's charging at home over a period (a month as a
// rule), for an employer who reimburses it: the sessions with their meter
// readings, the totals and the amount. Sessions belong to the period in
// which they ended. Sessions whose numbers cannot be true are counted like
// the others and listed again under a warning. The formatters for the
// terminal, CSV and PDF all show what this holds.
class ChargingStatement
{
public:
    struct Line
    {
        QString sessionId;
        // The day it began; the day it ended counts for the period.
        QDate date;
        QDate endDate;
        // "hh:mm", or "yyyy-MM-dd hh:mm" for an end on a later day.
        QString start;
        QString end;
        double meterStart = 0.0;
        double meterEnd = 0.0;
        qint64 wattHours = 0;
        QString authorizedBy;
        QStringList reasons;
    };

    struct Charger
    {
        QString name;
        QString serialNumber;
    };

    // sessions: the car's sessions that ended in the period, in any order.
    ChargingStatement(const QList<QVariantMap> &sessions, const QString &car, const QDate &from, const QDate &to,
                      const StatementOptions &options, double maxPowerKw);

    // The statement a command line asks for, from the sessions its query
    // selected; the car is named as its sessions name it.
    static ChargingStatement forRequest(const ToolRequest &request, const QList<QVariantMap> &sessions);

    static QString title();
    QString car() const;
    QString driver() const;
    // "December 2026 (2026-12-01 to 2026-12-31)", or the two days.
    QString periodText() const;
    static QString ruleText();
    QList<Charger> chargers() const;
    // Oldest first.
    QList<Line> lines() const;
    QList<Line> flaggedLines() const;

    int sessionCount() const;
    qint64 totalWattHours() const;
    qint64 amountCents() const;
    QString currency() const;
    qint64 priceMillionths() const;
    qint64 baseFeeMillionths() const;
    QDate madeOn() const;

    // Every day of the period with the Wh of the sessions that ended on it.
    QList<QPair<QDate, qint64>> dailyWattHours() const;

    static QString dateText(const QDate &date);

private:
    static Line line(const QVariantMap &session, double maxPowerKw);
    static QString person(const QVariantMap &session);

    QString m_car;
    QDate m_from;
    QDate m_to;
    StatementOptions m_options;
    QList<Charger> m_chargers;
    QList<Line> m_lines;
    qint64 m_totalWattHours = 0;
};

#endif // CHARGINGSTATEMENT_H
