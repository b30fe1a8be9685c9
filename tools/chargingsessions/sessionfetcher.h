#ifndef SESSIONFETCHER_H
#define SESSIONFETCHER_H

#include "sessionquery.h"

#include <QList>
#include <QString>
#include <QVariantMap>

// Asks the sessions service for the sessions of a query and waits for the
// answer in an event loop of its own, bounded by a timeout. When it fails,
// errorString() says why in terms a person can act on: the bus is not
// reachable, the service is not running, the bus policy refuses access, or
// the service's own error.
class SessionFetcher
{
public:
    static constexpr int defaultTimeoutMs = 30000;

    explicit SessionFetcher(int timeoutMs = defaultTimeoutMs);

    bool fetch(const SessionQuery &query);

    QList<QVariantMap> sessions() const;
    QString errorString() const;

private:
    bool checkBus();
    bool callService(const SessionQuery &query);
    QString diagnose(const QString &clientError) const;
    bool fail(const QString &message);

    int m_timeoutMs;
    QList<QVariantMap> m_sessions;
    QString m_errorString;
};

#endif // SESSIONFETCHER_H
