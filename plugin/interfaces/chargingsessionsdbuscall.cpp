/*
 * Carries one GetSessions call through its store fetches. The interface announces the fetch count
 * with expectFetches() and passes each FetchDataReply to watchFetch(). Every finished reply lands
 * in onSessionsFetched(), which either collects its sessions or fails the call, then counts down.
 * completeWhenDone() acts only when the count reaches zero: it turns an oversized result into an
 * error, sends the reply to a remote caller and quits the nested loop of a local one. m_failed
 * makes fail() take effect only once and stops any further collecting.
 */
#include "chargingsessionsdbuscall.h"

#include "chargingsessionsdbusreplysize.h"
#include "chargingsessionsdbussessionmap.h"
#include "chargingsessionslogging.h"
#include "fetchdatareply.h"
#include "session.h"

#include <QEventLoop>

ChargingSessionsDBusCall::ChargingSessionsDBusCall(const QDBusConnection &connection, const QDBusMessage &message)
    : m_connection(connection),
      m_message(message)
{
}

ChargingSessionsDBusCall::~ChargingSessionsDBusCall() = default;

bool ChargingSessionsDBusCall::isLocal() const
{
    // A local call is built with a default QDBusMessage, whose type is InvalidMessage.
    return m_message.type() == QDBusMessage::InvalidMessage;
}

void ChargingSessionsDBusCall::fail(QDBusError::ErrorType type, const QString &errorMessage)
{
    // Only the first error is sent, so a remote caller never receives a second reply.
    if (m_failed)
        return;
    m_failed = true;
    // Clearing the maps is how a local caller sees the failure: result() returns an empty list.
    m_result.clear();
    sendReply(m_message.createErrorReply(type, errorMessage));
}

void ChargingSessionsDBusCall::expectFetches(int count)
{
    m_pendingFetches = count;
}

void ChargingSessionsDBusCall::watchFetch(const std::shared_ptr<ChargingSessionsDBusCall> &call, FetchDataReply *reply)
{
    // The lambda holds the shared pointer, so the call outlives the interface method until this
    // reply finishes. Using the reply as context drops the connection when the reply is deleted.
    QObject::connect(reply, &FetchDataReply::finished, reply, [call, reply] {
        call->onSessionsFetched(reply);
    });
}

void ChargingSessionsDBusCall::waitForFetches()
{
    // If every fetch finished before this point, completeWhenDone() already ran with no loop to
    // quit, so starting one here would never return.
    if (m_pendingFetches <= 0)
        return;
    QEventLoop loop;
    m_loop = &loop;
    loop.exec();
    m_loop = nullptr;
}

QVariantList ChargingSessionsDBusCall::result() const
{
    return m_result;
}

void ChargingSessionsDBusCall::onSessionsFetched(FetchDataReply *reply)
{
    if (!m_failed) {
        if (reply->error() != ChargingSessionsManager::ChargingSessionsErrorNoError) {
            qCWarning(dcChargingSessions()) << "Fetching sessions from database failed. Returning error to DBus caller.";
            fail(QDBusError::Failed, QStringLiteral("Failed to fetch sessions from database"));
        } else {
            collect(reply->sessions());
        }
    }
    // The count goes down after a failure too, so a failed call still completes once its last
    // fetch is in.
    --m_pendingFetches;
    completeWhenDone();
}

// Once the reply is known to be too large, the maps built so far are let go
// and the sessions only counted: a store of a million sessions would
// otherwise be held here a second time, as maps, for nothing.
void ChargingSessionsDBusCall::collect(const QList<Session> &sessions)
{
    m_sessionCount += sessions.count();
    for (const Session &session : sessions) {
        // The budget is checked before each map is added, so the total can pass it by one map.
        // That overshoot is what completeWhenDone() reports. Later sessions are only counted,
        // through the sum taken above.
        if (m_replyBytes > ChargingSessionsDBusReplySize::replyBudget) {
            m_result.clear();
            return;
        }
        const QVariantMap map = ChargingSessionsDBusSessionMap::toMap(session);
        m_replyBytes += ChargingSessionsDBusReplySize::ofSessionMap(map);
        m_result.append(map);
    }
}

void ChargingSessionsDBusCall::completeWhenDone()
{
    if (m_pendingFetches > 0)
        return;
    // A call that has already failed keeps its first error instead of this one.
    if (!m_failed && m_replyBytes > ChargingSessionsDBusReplySize::replyBudget) {
        qCWarning(dcChargingSessions()) << "Cannot handle GetSessions. The reply would be larger than the bus takes:"
                                        << m_sessionCount << "sessions, more than"
                                        << ChargingSessionsDBusReplySize::replyBudget << "bytes";
        fail(QDBusError::Failed, ChargingSessionsDBusReplySize::tooManySessionsMessage(m_sessionCount));
    }
    if (!m_failed)
        sendReply(m_message.createReply(QVariant(m_result)));
    if (m_loop)
        m_loop->quit();
}

void ChargingSessionsDBusCall::sendReply(const QDBusMessage &reply) const
{
    // A local caller takes result() as its return value, so no message is sent.
    if (isLocal())
        return;
    if (!m_connection.send(reply))
        qCWarning(dcChargingSessions()) << "Could not send the GetSessions reply:" << m_connection.lastError().message();
}
