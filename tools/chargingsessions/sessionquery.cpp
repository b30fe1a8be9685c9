/*
 * Holds the filters of a session query and turns its dates into the timestamps the service takes.
 * startTimestamp and endTimestamp map inclusive local days to seconds. An invalid date becomes the
 * open bound 0, and any real bound is kept above 0. selects and select then apply to the returned
 * maps the filters the service cannot: car names and, when set, the day a session ended.
 */
#include "sessionquery.h"

#include <chargingsessionsdbussessionmap.h>

#include <QDateTime>

namespace {

// The service reads 0 and below as an open bound; a day before the epoch in
// a time zone east of it must still bound the range.
qint64 boundFromSeconds(qint64 seconds)
{
    // Example: 1970-01-01 in UTC+1 starts at -3600 seconds, which the service would read as open;
    // 1 keeps it a bound.
    return seconds > 0 ? seconds : 1;
}

}

QStringList SessionQuery::carThingIds() const
{
    return m_carThingIds;
}

void SessionQuery::addCarThingId(const QString &carThingId)
{
    m_carThingIds.append(carThingId);
}

QStringList SessionQuery::carNames() const
{
    return m_carNames;
}

void SessionQuery::addCarName(const QString &carName)
{
    m_carNames.append(carName);
}

QDate SessionQuery::fromDate() const
{
    return m_fromDate;
}

QDate SessionQuery::toDate() const
{
    return m_toDate;
}

bool SessionQuery::selectsByEnd() const
{
    return m_selectsByEnd;
}

void SessionQuery::setSelectsByEnd(bool selectsByEnd)
{
    m_selectsByEnd = selectsByEnd;
}

void SessionQuery::setFromDate(const QDate &fromDate)
{
    m_fromDate = fromDate;
}

void SessionQuery::setToDate(const QDate &toDate)
{
    m_toDate = toDate;
}

QString SessionQuery::authorizedUsername() const
{
    return m_authorizedUsername;
}

void SessionQuery::setAuthorizedUsername(const QString &authorizedUsername)
{
    m_authorizedUsername = authorizedUsername;
}

QString SessionQuery::triggerUsername() const
{
    return m_triggerUsername;
}

void SessionQuery::setTriggerUsername(const QString &triggerUsername)
{
    m_triggerUsername = triggerUsername;
}

QString SessionQuery::authorizedTagHash() const
{
    return m_authorizedTagHash;
}

void SessionQuery::setAuthorizedTagHash(const QString &authorizedTagHash)
{
    m_authorizedTagHash = authorizedTagHash;
}

qint64 SessionQuery::startTimestamp() const
{
    // An unset date leaves the range open at that end.
    if (!m_fromDate.isValid())
        return 0;
    return boundFromSeconds(m_fromDate.startOfDay().toSecsSinceEpoch());
}

// The service's end bound is inclusive: the last second of the day.
qint64 SessionQuery::endTimestamp() const
{
    if (!m_toDate.isValid())
        return 0;
    // Subtracting one second from the next day's start copes with days that are not 86400 seconds
    // long.
    return boundFromSeconds(m_toDate.addDays(1).startOfDay().toSecsSinceEpoch() - 1);
}

bool SessionQuery::selects(const QVariantMap &session) const
{
    if (!m_carNames.isEmpty()) {
        const QString carName = session.value(QStringLiteral("carName")).toString();
        // A session without a car name matches only when an empty name is in the list.
        if (!m_carNames.contains(carName, Qt::CaseInsensitive))
            return false;
    }
    // Without selection by end, the service's overlap selection stands unchanged.
    if (!m_selectsByEnd)
        return true;
    const QDate endDate = ChargingSessionsDBusSessionMap::dateTime(session, QStringLiteral("endTimestamp")).date();
    // Only dates are compared: a session ending at 23:59 on the last day is in, and one ending at
    // 00:00 the next day is out. An unset bound lets every date pass.
    return (!m_fromDate.isValid() || endDate >= m_fromDate) && (!m_toDate.isValid() || endDate <= m_toDate);
}

QList<QVariantMap> SessionQuery::select(const QList<QVariantMap> &sessions) const
{
    QList<QVariantMap> selected;
    for (const QVariantMap &session : sessions) {
        if (selects(session))
            selected.append(session);
    }
    return selected;
}
