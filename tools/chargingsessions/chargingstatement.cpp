/*
 * Builds the whole statement in the constructor: sessions sort by start, each becomes a Line with
 * billed watt hours and check reasons, the total adds up and each charger is kept once. The
 * accessors only read these fields; amountCents prices the total with the options' price and fee
 * when asked, and dailyWattHours spreads the lines over the days they ended on.
 */
#include "chargingstatement.h"

#include "billingamount.h"
#include "sessioncheck.h"
#include "sessiontableformatter.h"

#include <chargingsessionsdbussessionmap.h>

#include <QLocale>

#include <algorithm>

namespace {

const QString timeFormat = QStringLiteral("hh:mm");

}

ChargingStatement::ChargingStatement(const QList<QVariantMap> &sessions, const QString &car, const QDate &from,
                                     const QDate &to, const StatementOptions &options, double maxPowerKw)
    : m_car(car),
      m_from(from),
      m_to(to),
      m_options(options)
{
    QList<QVariantMap> ordered = sessions;
    // stable_sort keeps sessions with equal starts in the given order; a missing timestamp reads
    // as 0 and sorts first.
    std::stable_sort(ordered.begin(), ordered.end(), [](const QVariantMap &a, const QVariantMap &b) {
        return a.value(QStringLiteral("startTimestamp")).toLongLong()
                < b.value(QStringLiteral("startTimestamp")).toLongLong();
    });
    for (const QVariantMap &session : ordered) {
        const Line sessionLine = line(session, maxPowerKw);
        m_lines.append(sessionLine);
        // The total sums the rounded watt hours of the lines, so it equals the sum of the lines as
        // printed.
        m_totalWattHours += sessionLine.wattHours;
        const Charger charger {SessionTableFormatter::fieldText(session, "chargerName"),
                               SessionTableFormatter::fieldText(session, "chargerSerialNumber")};
        // A charger is known by name and serial together; the list keeps the order of first
        // appearance.
        const bool known = std::any_of(m_chargers.cbegin(), m_chargers.cend(), [&charger](const Charger &other) {
            return other.name == charger.name && other.serialNumber == charger.serialNumber;
        });
        if (!known)
            m_chargers.append(charger);
    }
}

ChargingStatement ChargingStatement::forRequest(const ToolRequest &request, const QList<QVariantMap> &sessions)
{
    const SessionQuery &query = request.query;
    // With no sessions the car is the query's first car name, else its first car thing id, else
    // empty; otherwise the first session's carName as spelled there.
    const QString car = sessions.isEmpty() ? query.carNames().value(0, query.carThingIds().value(0))
                                           : sessions.constFirst().value(QStringLiteral("carName")).toString();
    return ChargingStatement(sessions, car, query.fromDate(), query.toDate(), request.statement, request.maxPowerKw);
}

QString ChargingStatement::title()
{
    return QStringLiteral("Statement of home charging for a company car");
}

QString ChargingStatement::car() const
{
    return m_car;
}

QString ChargingStatement::driver() const
{
    return m_options.driver;
}

QString ChargingStatement::periodText() const
{
    const QString days = QStringLiteral("%1 to %2").arg(dateText(m_from), dateText(m_to));
    // A whole month runs from the 1st to the day before the same date a month on, which addMonths
    // finds in short months too.
    const bool wholeMonth = m_from.day() == 1 && m_to == m_from.addMonths(1).addDays(-1);
    if (!wholeMonth)
        return days;
    // QLocale::c() names the month in English whatever the system locale is.
    return QStringLiteral("%1 (%2)").arg(QLocale::c().toString(m_from, QStringLiteral("MMMM yyyy")), days);
}

QString ChargingStatement::ruleText()
{
    return QStringLiteral("A session belongs to the month in which it ended.");
}

QList<ChargingStatement::Charger> ChargingStatement::chargers() const
{
    return m_chargers;
}

QList<ChargingStatement::Line> ChargingStatement::lines() const
{
    return m_lines;
}

QList<ChargingStatement::Line> ChargingStatement::flaggedLines() const
{
    QList<Line> flagged;
    std::copy_if(m_lines.cbegin(), m_lines.cend(), std::back_inserter(flagged),
                 [](const Line &line) { return !line.reasons.isEmpty(); });
    return flagged;
}

int ChargingStatement::sessionCount() const
{
    return int(m_lines.count());
}

qint64 ChargingStatement::totalWattHours() const
{
    return m_totalWattHours;
}

qint64 ChargingStatement::amountCents() const
{
    // Priced on the total rather than per line, so rounding happens once.
    return BillingAmount::cents(m_totalWattHours, m_options.priceMillionths, m_options.baseFeeMillionths);
}

QString ChargingStatement::currency() const
{
    return m_options.currency;
}

qint64 ChargingStatement::priceMillionths() const
{
    return m_options.priceMillionths;
}

qint64 ChargingStatement::baseFeeMillionths() const
{
    return m_options.baseFeeMillionths;
}

QDate ChargingStatement::madeOn() const
{
    return m_options.madeOn;
}

QList<QPair<QDate, qint64>> ChargingStatement::dailyWattHours() const
{
    QList<QPair<QDate, qint64>> days;
    // One entry for each day from m_from to m_to inclusive; an invalid m_from gives none.
    for (QDate day = m_from; day.isValid() && day <= m_to; day = day.addDays(1))
        days.append({day, 0});
    for (const Line &sessionLine : m_lines) {
        // Days from the period's start to the line's end day: an end on the third day gives index
        // 2. Ends outside the period are skipped, not clamped.
        const qint64 index = m_from.daysTo(sessionLine.endDate);
        if (index >= 0 && index < days.count())
            days[index].second += sessionLine.wattHours;
    }
    return days;
}

QString ChargingStatement::dateText(const QDate &date)
{
    return date.toString(QStringLiteral("yyyy-MM-dd"));
}

ChargingStatement::Line ChargingStatement::line(const QVariantMap &session, double maxPowerKw)
{
    const QDateTime start = ChargingSessionsDBusSessionMap::dateTime(session, QStringLiteral("startTimestamp"));
    const QDateTime end = ChargingSessionsDBusSessionMap::dateTime(session, QStringLiteral("endTimestamp"));
    Line sessionLine;
    sessionLine.sessionId = SessionTableFormatter::fieldText(session, "sessionId");
    sessionLine.date = start.date();
    sessionLine.endDate = end.date();
    sessionLine.start = start.toString(timeFormat);
    // The end carries its date only when it falls on another day than the start.
    sessionLine.end = end.date() == start.date() ? end.toString(timeFormat)
                                                 : end.toString(QStringLiteral("yyyy-MM-dd hh:mm"));
    sessionLine.meterStart = session.value(QStringLiteral("energyStart")).toDouble();
    sessionLine.meterEnd = session.value(QStringLiteral("energyEnd")).toDouble();
    // Billing uses sessionEnergy; the meter readings above are kept as read and play no part in
    // wattHours.
    sessionLine.wattHours = BillingAmount::wattHours(session.value(QStringLiteral("sessionEnergy")).toDouble());
    sessionLine.authorizedBy = person(session);
    // Non-empty reasons put a line in flaggedLines, but it still counts in the total.
    sessionLine.reasons = SessionCheck::reasons(session, maxPowerKw);
    return sessionLine;
}

// The display name reads better on paper; the user name stands in for it.
QString ChargingStatement::person(const QVariantMap &session)
{
    const QString displayName = SessionTableFormatter::fieldText(session, "authorizedDisplayName");
    return displayName.isEmpty() ? SessionTableFormatter::fieldText(session, "authorizedUsername") : displayName;
}
