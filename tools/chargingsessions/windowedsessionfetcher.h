#ifndef WINDOWEDSESSIONFETCHER_H
#define WINDOWEDSESSIONFETCHER_H

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>

// Fetches the sessions of one GetSessions request, in time windows when the
// service refuses to send them all in one reply, and hands them on part by
// part in exactly the order of a single reply: each car of the request on its
// own, as the service takes them, each car's (or the unfiltered) sessions
// newest start first.
//
// A window holds the sessions that start within it. The service selects the
// sessions that overlap a range, so the sessions that started before a window
// and reach into it are dropped there and come with their own, older window.
// The walk goes from the newest window to the oldest and sizes each window
// after the last one, to hold about targetSessions; a window the service
// refuses is narrowed and asked again. Once as many sessions have come as the
// first refusal named, the rest of the range is asked for at once.
//
// A session stored with an end before the start of its window (a clock set
// back while it charged) overlaps no window it starts in, and is missed.
class WindowedSessionFetcher
{
public:
    struct Answer
    {
        bool answered = false;
        QList<QVariantMap> sessions;
        // What the service named when it refused the call as too large for
        // one reply; -1 for any other error.
        qint64 tooManySessions = -1;
        QString errorString;
    };
    // One GetSessions call with the request's other filters; a timestamp of
    // 0 is an open bound.
    using Call = std::function<Answer(const QStringList &carThingIds, qint64 startTimestamp, qint64 endTimestamp)>;
    // Takes each part in turn; false stops the fetch.
    using Sink = std::function<bool(const QList<QVariantMap> &sessions)>;

    // The service sends about 38,000 sessions with short texts in one reply,
    // fewer with long ones; a window it refuses is narrowed. Windows of
    // 30,000 took a tenth less time for a million sessions and a third more
    // memory.
    static constexpr qint64 targetSessions = 20000;

    WindowedSessionFetcher(const Call &call, const Sink &sink);

    // False when a call failed (errorString() says why) or the sink stopped
    // the fetch (errorString() is empty).
    bool fetch(const QStringList &carThingIds, qint64 startTimestamp, qint64 endTimestamp);

    // The number of sessions the service named when it refused the whole
    // request; -1 while it has not.
    qint64 expectedSessions() const;
    QString errorString() const;

private:
    // The sessions of an answer, or those of its range in windows when the
    // service refused it as too large.
    bool take(const Answer &answer, const QStringList &carThingIds, qint64 startTimestamp, qint64 endTimestamp);
    bool walk(const QStringList &carThingIds, qint64 startTimestamp, qint64 endTimestamp, qint64 expected);
    bool fail(const QString &errorString);

    static QList<QStringList> carsOneByOne(const QStringList &carThingIds);
    static QList<QVariantMap> startingFrom(const QList<QVariantMap> &sessions, qint64 startTimestamp);

    Call m_call;
    Sink m_sink;
    qint64 m_expectedSessions = -1;
    QString m_errorString;
};

#endif // WINDOWEDSESSIONFETCHER_H
