/*
 * Totals session maps per car and month of the session's end and per authorized user, along with
 * the overall count and energy. The constructor visits each map once and clamps its energy through
 * countedEnergy. It then hands the energy to add for both tables, which keeps each table sorted by
 * finding or inserting the row for its key.
 */
#include "sessionsummary.h"

#include "billingamount.h"

#include <chargingsessionsdbussessionmap.h>

#include <algorithm>

namespace {

const QString noCar = QStringLiteral("(no car)");
const QString noUser = QStringLiteral("(none)");

QString nameOr(const QString &name, const QString &fallback)
{
    // Empty names are grouped under a placeholder instead of a blank row name.
    return name.isEmpty() ? fallback : name;
}

}

SessionSummary::SessionSummary(const QList<QVariantMap> &sessions)
{
    for (const QVariantMap &session : sessions) {
        const double energy = countedEnergy(session.value(QStringLiteral("sessionEnergy")).toDouble());
        const QString month = ChargingSessionsDBusSessionMap::dateTime(session, QStringLiteral("endTimestamp"))
                .toString(QStringLiteral("yyyy-MM"));
        add(&m_carMonths, nameOr(session.value(QStringLiteral("carName")).toString(), noCar), month, energy);
        // User rows pass an empty month, so each user gets exactly one row.
        add(&m_users, nameOr(session.value(QStringLiteral("authorizedUsername")).toString(), noUser), QString(),
            energy);
        ++m_sessionCount;
        m_energy += energy;
    }
}

QList<SessionSummary::Row> SessionSummary::carMonths() const
{
    return m_carMonths;
}

QList<SessionSummary::Row> SessionSummary::users() const
{
    return m_users;
}

int SessionSummary::sessionCount() const
{
    return m_sessionCount;
}

double SessionSummary::energy() const
{
    return m_energy;
}

double SessionSummary::countedEnergy(double sessionEnergy)
{
    // Example: 0.0005 and -0.2 count as 0, while 0.001 counts as it is.
    return sessionEnergy >= 0.001 ? sessionEnergy : 0.0;
}

// Kept sorted as it grows: a summary has a few dozen rows at most.
void SessionSummary::add(QList<Row> *rows, const QString &name, const QString &month, double energy)
{
    const auto before = [](const Row &row, const std::pair<QString, QString> &key) {
        return std::make_pair(row.name, row.month) < key;
    };
    const auto key = std::make_pair(name, month);
    // A binary search on (name, month) pairs finds the first row not before the key. When that row
    // is not an exact match, a zero row is inserted there, which keeps the order.
    auto position = std::lower_bound(rows->begin(), rows->end(), key, before);
    if (position == rows->end() || position->name != name || position->month != month)
        position = rows->insert(position, Row{name, month, 0, 0.0, 0});
    ++position->sessionCount;
    position->energy += energy;
    // Converted per session and then summed, so this total can differ from converting the energy
    // once.
    position->wattHours += BillingAmount::wattHours(energy);
}
