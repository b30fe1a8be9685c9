#ifndef SESSIONFETCHER_H
#define SESSIONFETCHER_H

#include "sessionquery.h"
#include "windowedsessionfetcher.h"

#include <QList>
#include <QString>
#include <QVariantMap>

#include <functional>

class QIODevice;

// Asks the sessions service for the sessions of a query and waits for each
// answer in an event loop of its own, bounded by a timeout. A store too large
// for one reply is fetched in time windows (see WindowedSessionFetcher), with
// the same result. When it fails, errorString() says why in terms a person
// can act on: the bus is not reachable, the service is not running, the bus
// policy refuses access, or the service's own error.
class SessionFetcher
{
public:
    static constexpr int defaultTimeoutMs = 30000;

    using Sink = WindowedSessionFetcher::Sink;

    explicit SessionFetcher(int timeoutMs = defaultTimeoutMs);

    // Every session of the query, kept for sessions().
    bool fetch(const SessionQuery &query);
    // The same part by part, keeping none: memory stays that of one part. A
    // sink that returns false ends the fetch, with no errorString().
    bool fetchEach(const SessionQuery &query, const Sink &sink);

    // Where a fetch that takes longer than a second shows how far it is; none
    // unless set.
    void setProgressOutput(QIODevice *progressOutput);

    QList<QVariantMap> sessions() const;
    QString errorString() const;

private:
    bool checkBus();
    WindowedSessionFetcher::Answer callService(const SessionQuery &query, const QStringList &carThingIds,
                                               qint64 startTimestamp, qint64 endTimestamp);
    QString diagnose(const QString &clientError) const;
    bool fail(const QString &message);

    int m_timeoutMs;
    QIODevice *m_progressOutput = nullptr;
    QList<QVariantMap> m_sessions;
    QString m_errorString;
};

#endif // SESSIONFETCHER_H
