#include "windowedsessionfetcher.h"

#include <QDateTime>
#include <QUuid>

namespace {

const qint64 firstWindowSeconds = 31 * 24 * 3600;
// A window that held few sessions grows at most this much at once, one that
// held many shrinks at most this much.
const qint64 maxGrowth = 8;
const qint64 maxShrink = 4;

}

WindowedSessionFetcher::WindowedSessionFetcher(const Call &call, const Sink &sink)
    : m_call(call),
      m_sink(sink)
{
}

bool WindowedSessionFetcher::fetch(const QStringList &carThingIds, qint64 startTimestamp, qint64 endTimestamp)
{
    m_errorString.clear();
    const Answer whole = m_call(carThingIds, startTimestamp, endTimestamp);
    m_expectedSessions = whole.tooManySessions;
    // The service answers several cars car after car: so does the walk.
    const QList<QStringList> cars = carsOneByOne(carThingIds);
    if (whole.tooManySessions < 0 || cars.count() == 1)
        return take(whole, cars.constFirst(), startTimestamp, endTimestamp);
    for (const QStringList &car : cars) {
        if (!take(m_call(car, startTimestamp, endTimestamp), car, startTimestamp, endTimestamp))
            return false;
    }
    return true;
}

qint64 WindowedSessionFetcher::expectedSessions() const
{
    return m_expectedSessions;
}

QString WindowedSessionFetcher::errorString() const
{
    return m_errorString;
}

bool WindowedSessionFetcher::take(const Answer &answer, const QStringList &carThingIds, qint64 startTimestamp,
                                  qint64 endTimestamp)
{
    if (answer.answered)
        return m_sink(answer.sessions);
    if (answer.tooManySessions < 0)
        return fail(answer.errorString);
    return walk(carThingIds, startTimestamp, endTimestamp, answer.tooManySessions);
}

// Windows of start times [from, upper], newest first. The last window is the
// rest of the request's range, asked for with the request's own start.
bool WindowedSessionFetcher::walk(const QStringList &carThingIds, qint64 startTimestamp, qint64 endTimestamp,
                                  qint64 expected)
{
    const qint64 floor = startTimestamp > 0 ? startTimestamp : 1;
    qint64 upper = endTimestamp > 0 ? endTimestamp : qMax(QDateTime::currentSecsSinceEpoch(), floor);
    qint64 windowEnd = endTimestamp;
    qint64 width = firstWindowSeconds;
    qint64 target = targetSessions;
    qint64 collected = 0;
    for (;;) {
        const qint64 from = upper - width + 1;
        const bool rest = collected >= expected || from <= floor;
        const Answer answer = m_call(carThingIds, rest ? startTimestamp : from, windowEnd);
        if (!answer.answered) {
            if (answer.tooManySessions < 0)
                return fail(answer.errorString);
            if (width == 1 && !rest) {
                return fail(QStringLiteral("%1 sessions start within one second, more than the charging sessions "
                                           "service sends at once; narrow the query with --car or a user filter")
                            .arg(answer.tooManySessions));
            }
            // Sessions that came in since the first answer, or bigger ones
            // than thought: the rest is larger than expected.
            expected = qMax(expected, collected + answer.tooManySessions);
            if (answer.tooManySessions <= target)
                target = qMax<qint64>(1, answer.tooManySessions / 2);
            width = qMax<qint64>(1, qMin(width / 2, width * target / answer.tooManySessions));
            continue;
        }
        const QList<QVariantMap> sessions = rest ? answer.sessions : startingFrom(answer.sessions, from);
        collected += sessions.count();
        if (!m_sink(sessions))
            return false;
        if (rest)
            return true;
        upper = from - 1;
        windowEnd = upper;
        const qint64 held = qMax<qint64>(1, sessions.count());
        width = qBound(qMax<qint64>(1, width / maxShrink), width * target / held, width * maxGrowth);
    }
}

bool WindowedSessionFetcher::fail(const QString &errorString)
{
    m_errorString = errorString;
    return false;
}

// Spellings of one id are one car to the service, which takes each once.
QList<QStringList> WindowedSessionFetcher::carsOneByOne(const QStringList &carThingIds)
{
    if (carThingIds.isEmpty())
        return {QStringList()};
    QList<QStringList> cars;
    QList<QUuid> seen;
    for (const QString &carThingId : carThingIds) {
        const QUuid id = QUuid::fromString(carThingId);
        if (seen.contains(id))
            continue;
        seen.append(id);
        cars.append(QStringList{carThingId});
    }
    return cars;
}

QList<QVariantMap> WindowedSessionFetcher::startingFrom(const QList<QVariantMap> &sessions, qint64 startTimestamp)
{
    QList<QVariantMap> starting;
    starting.reserve(sessions.count());
    for (const QVariantMap &session : sessions) {
        if (session.value(QStringLiteral("startTimestamp")).toLongLong() >= startTimestamp)
            starting.append(session);
    }
    return starting;
}
