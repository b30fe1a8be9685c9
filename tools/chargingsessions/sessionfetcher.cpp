/*
 * Fetches charging session maps from the sessions service over the system bus. fetchEach first
 * makes sure the bus and the service can be reached. A WindowedSessionFetcher then splits the
 * query into calls of callService, each waiting in its own event loop up to the timeout, and every
 * part goes to the sink while progress is updated. fetch collects the parts and keeps them only
 * when everything arrived. Failures go through fail, which stores the message for errorString, and
 * diagnose turns a client error into a bus-policy message when a ping is refused.
 */
#include "sessionfetcher.h"

#include "fetchprogress.h"

#include <chargingsessionsdbusinterfaceclient.h>
#include <chargingsessionsdbusnames.h>
#include <chargingsessionsdbusreplysize.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusReply>
#include <QEventLoop>
#include <QTimer>

namespace {

const QString serviceName = QLatin1String(ChargingSessionsDBusNames::serviceName);
// Bounds the diagnostic ping, independent of the timeout given to the constructor.
const int probeTimeoutMs = 5000;

}

SessionFetcher::SessionFetcher(int timeoutMs)
    : m_timeoutMs(timeoutMs)
{
}

bool SessionFetcher::fetch(const SessionQuery &query)
{
    QList<QVariantMap> sessions;
    // Parts are gathered locally, so a failed fetch leaves m_sessions empty rather than partial.
    const bool fetched = fetchEach(query, [&sessions](const QList<QVariantMap> &part) {
        sessions.append(part);
        return true;
    });
    m_sessions = fetched ? sessions : QList<QVariantMap>();
    return fetched;
}

bool SessionFetcher::fetchEach(const SessionQuery &query, const Sink &sink)
{
    // Both are reset first, so neither the sessions nor the error of an earlier fetch carries
    // over.
    m_sessions.clear();
    m_errorString.clear();
    if (!checkBus())
        return false;

    FetchProgress progress(m_progressOutput);
    // The callbacks below capture this running total and progress by reference, so both must
    // outlive windows.fetch.
    qint64 fetched = 0;
    WindowedSessionFetcher windows(
            [&](const QStringList &carThingIds, qint64 startTimestamp, qint64 endTimestamp) {
                return callService(query, carThingIds, startTimestamp, endTimestamp);
            },
            [&](const QList<QVariantMap> &part) {
                fetched += part.count();
                // The total to measure against comes from the windowed fetcher that calls this
                // callback.
                progress.update(fetched, windows.expectedSessions());
                return sink(part);
            });
    const bool fetchedAll = windows.fetch(query.carThingIds(), query.startTimestamp(), query.endTimestamp());
    // Finished on success and on failure alike.
    progress.finish();
    // Only a failure that the windowed fetcher explains is recorded. Otherwise errorString stays
    // empty, as it does for a sink that returned false.
    if (!fetchedAll && !windows.errorString().isEmpty())
        return fail(windows.errorString());
    return fetchedAll;
}

void SessionFetcher::setProgressOutput(QIODevice *progressOutput)
{
    m_progressOutput = progressOutput;
}

QList<QVariantMap> SessionFetcher::sessions() const
{
    return m_sessions;
}

QString SessionFetcher::errorString() const
{
    return m_errorString;
}

// The client reports all of these as one "not available"; a person needs to
// know which of them to fix.
bool SessionFetcher::checkBus()
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        // The address is named only when it is set in the environment.
        const QString address = qEnvironmentVariable("DBUS_SYSTEM_BUS_ADDRESS");
        return fail(QStringLiteral("Cannot reach the system bus%1: %2")
                    .arg(address.isEmpty() ? QString() : QStringLiteral(" at ") + address, bus.lastError().message()));
    }
    const QDBusReply<bool> registered = bus.interface()->isServiceRegistered(serviceName);
    // An invalid reply means the bus could not answer the question, which is a different failure
    // from the service being absent.
    if (!registered.isValid())
        return fail(QStringLiteral("Cannot ask the system bus for the charging sessions service: %1")
                    .arg(registered.error().message()));
    if (!registered.value())
        return fail(QStringLiteral("The charging sessions service (%1) is not running on the system bus; "
                                   "is zenqod running with the ChargingSessions plugin?").arg(serviceName));
    return true;
}

WindowedSessionFetcher::Answer SessionFetcher::callService(const SessionQuery &query, const QStringList &carThingIds,
                                                           qint64 startTimestamp, qint64 endTimestamp)
{
    // A fresh client is used for each call. The handlers below use loop as their context, so they
    // are disconnected once this function returns and loop is destroyed.
    ChargingSessionsDBusInterfaceClient client;
    QEventLoop loop;
    // A reply, an error and the timeout all end the loop the same way; answered tells the timeout
    // apart from the other two.
    bool answered = false;
    QString clientError;
    WindowedSessionFetcher::Answer answer;
    QObject::connect(&client, &ChargingSessionsDBusInterfaceClient::sessionsReceived, &loop,
                     [&](const QList<QVariantMap> &sessions) {
        answered = true;
        answer.sessions = sessions;
        loop.quit();
    });
    QObject::connect(&client, &ChargingSessionsDBusInterfaceClient::errorOccurred, &loop,
                     [&](const QString &message) {
        answered = true;
        clientError = message;
        loop.quit();
    });
    QTimer timeout;
    timeout.setSingleShot(true);
    QObject::connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);

    client.getSessions(carThingIds, startTimestamp, endTimestamp, query.authorizedUsername(), query.triggerUsername(),
                       query.authorizedTagHash());
    // The client reports a missing interface at once, before any loop runs.
    if (!answered) {
        // Example: with the default 30000 ms, the loop quits after 30 s without an answer, and the
        // message says 30 seconds.
        timeout.start(m_timeoutMs);
        loop.exec();
    }
    if (!answered) {
        answer.errorString = QStringLiteral("The charging sessions service did not answer within %1 seconds")
                .arg(m_timeoutMs / 1000.0);
    } else if (!clientError.isEmpty()) {
        // An error that carries a session count means the reply would be too large. It is passed
        // back as tooManySessions, and only a negative result is treated as a real error.
        answer.tooManySessions = ChargingSessionsDBusReplySize::sessionCountOfMessage(clientError);
        if (answer.tooManySessions < 0)
            answer.errorString = diagnose(clientError);
    } else {
        // This is the only place answered is set on the answer, so a timeout, an error or a reply
        // that is too large all leave it false.
        answer.answered = true;
    }
    return answer;
}

// A policy that refuses the caller makes the client's proxy invalid, which it
// reports as a missing interface; a plain call on the service tells the two apart.
QString SessionFetcher::diagnose(const QString &clientError) const
{
    const QDBusMessage ping = QDBusMessage::createMethodCall(serviceName,
                                                            QLatin1String(ChargingSessionsDBusNames::objectPath),
                                                            QStringLiteral("org.freedesktop.DBus.Peer"),
                                                            QStringLiteral("Ping"));
    // Blocks for up to probeTimeoutMs. An AccessDenied error to this standard Peer Ping is taken
    // as the bus policy refusing the caller.
    const QDBusMessage reply = QDBusConnection::systemBus().call(ping, QDBus::Block, probeTimeoutMs);
    if (reply.type() == QDBusMessage::ErrorMessage && reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.AccessDenied"))
        return QStringLiteral("Access to the charging sessions service is denied by the system bus policy "
                              "(only root and the members of the service's group may read sessions): %1")
                .arg(reply.errorMessage());
    // Any other outcome, including a successful ping, keeps the client's own error.
    return QStringLiteral("The charging sessions service failed: %1").arg(clientError);
}

bool SessionFetcher::fail(const QString &message)
{
    // Always returns false, so callers can return fail(...) directly.
    m_errorString = message;
    return false;
}
