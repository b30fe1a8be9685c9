#ifndef CHARGINGSESSIONSDBUSCALL_H
#define CHARGINGSESSIONSDBUSCALL_H

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QList>
#include <QVariantList>

#include <memory>

class FetchDataReply;
class QEventLoop;
class Session;

// One GetSessions call of the charging sessions service while the store
// fetches that answer it are running.
//
// A remote caller gets exactly one answer, sent from here once every fetch has
// finished: the list, or the first error and nothing after it. A local caller
// (this process's own connection) gets no message at all; it waits in
// waitForFetches() and takes result() as the method's return value.
//
// A reply the bus would not carry is never sent: the call ends with an error
// naming the number of sessions instead.
//
// The call is shared by the method and by the handler of each fetch, so it
// lives until the last of them lets go.
class ChargingSessionsDBusCall
{
public:
    // A local call has no message: an empty one stands for it.
    ChargingSessionsDBusCall(const QDBusConnection &connection, const QDBusMessage &message);
    ~ChargingSessionsDBusCall();

    ChargingSessionsDBusCall(const ChargingSessionsDBusCall &) = delete;
    ChargingSessionsDBusCall &operator=(const ChargingSessionsDBusCall &) = delete;

    bool isLocal() const;

    // Ends the call with an error. A local caller only sees an empty result.
    void fail(QDBusError::ErrorType type, const QString &errorMessage);

    // Every fetch of the call must be announced before the first one can
    // finish, so that an early fetch does not complete the call alone.
    void expectFetches(int count);
    static void watchFetch(const std::shared_ptr<ChargingSessionsDBusCall> &call, FetchDataReply *reply);

    // Runs a nested event loop until every expected fetch has finished.
    void waitForFetches();

    // The session maps once every fetch has succeeded; empty otherwise.
    QVariantList result() const;

private:
    void onSessionsFetched(FetchDataReply *reply);
    void collect(const QList<Session> &sessions);
    void completeWhenDone();
    void sendReply(const QDBusMessage &reply) const;

    QDBusConnection m_connection;
    QDBusMessage m_message;

    int m_pendingFetches = 0;
    bool m_failed = false;
    // Filled as the fetches finish: whole only once none is pending.
    QVariantList m_result;
    qint64 m_sessionCount = 0;
    // What the maps in m_result add to the reply, at most.
    qint64 m_replyBytes = 0;
    QEventLoop *m_loop = nullptr;
};

#endif // CHARGINGSESSIONSDBUSCALL_H
