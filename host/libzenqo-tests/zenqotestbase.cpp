/*
 * Drives an in-process ZenqoCore through MockTcpServer the way a JSON-RPC client would.
 * startServer builds the core, applies the stored reply timeout, registers the mock transport and
 * connects the fixture's client. Each request is serialized to compact JSON and injected, and its
 * answer is found by scanning the outgoingData emissions caught by a QSignalSpy. stopServer
 * deletes the core, which also deletes the transport it parents, and then flushes deferred
 * deletions.
 */
#include "zenqotestbase.h"
#include "jsonrpcserver.h"
#include "loggingcategories.h"
#include "mocktcpserver.h"
#include "testslogging.h"
#include "zenqocore.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QTest>

namespace zenqoserver {

namespace {

// Time given on top of the server's own bound, so a timed-out reply still
// arrives as the server's error rather than as a missing response.
const int responseWaitMargin = 5000;

// Argument 1 of outgoingData is the payload. Bytes that are not valid JSON give an empty map,
// which has no "status" and so is never taken as a response.
QVariantMap parseMessage(const QList<QVariant> &emission)
{
    return QJsonDocument::fromJson(emission.at(1).toByteArray()).toVariant().toMap();
}

}

ZenqoTestBase::ZenqoTestBase(QObject *parent)
    : QObject(parent)
    , m_clientId(QUuid::createUuid())
    , m_replyTimeout(JsonRpcServer::defaultReplyTimeout)
{
    // Settings paths depend on it, and derived fixtures use them before the server starts.
    QCoreApplication::setOrganizationName(QStringLiteral("zenqo-test"));
    // The check keeps "Tests" from being appended again when several fixtures are constructed.
    if (!zenqoLoggingCategories().contains(QStringLiteral("Tests")))
        zenqoLoggingCategories().append(QStringLiteral("Tests"));
}

ZenqoTestBase::~ZenqoTestBase()
{
    stopServer();
}

QString ZenqoTestBase::jsonRpcErrorCheck(const QVariant &response, const QString &errorField, const QString &expectedError)
{
    const QVariantMap message = response.toMap();
    const QString json = QString::fromUtf8(QJsonDocument::fromVariant(response).toJson(QJsonDocument::Compact));
    const QString status = message.value(QStringLiteral("status")).toString();
    // A failed status is reported before params are read. For
    // {"status":"success","params":{"e":"X"}} with errorField "e", expecting "X" gives an empty
    // string, while expecting "Y" gives the mismatch message.
    if (status != QLatin1String("success"))
        return QStringLiteral("Expected status \"success\" but got \"%1\": %2").arg(status, json);
    const QString error = message.value(QStringLiteral("params")).toMap().value(errorField).toString();
    if (error != expectedError)
        return QStringLiteral("Expected %1 \"%2\" but got \"%3\": %4").arg(errorField, expectedError, error, json);
    return QString();
}

void ZenqoTestBase::initTestCase(const QString &loggingRules, bool disableLogEngine)
{
    Q_UNUSED(disableLogEngine)
    if (!loggingRules.isEmpty())
        QLoggingCategory::setFilterRules(loggingRules);
    startServer();
}

void ZenqoTestBase::cleanupTestCase()
{
    stopServer();
}

void ZenqoTestBase::startServer()
{
    // Starting while a core exists does nothing.
    if (m_core)
        return;
    m_core = new ZenqoCore(this);
    m_core->jsonRpcServer()->setReplyTimeout(m_replyTimeout);
    // The core is the parent, so deleting the core frees the transport as well.
    m_mockTcpServer = new MockTcpServer(m_core);
    m_core->jsonRpcServer()->registerTransport(m_mockTcpServer);
    m_mockTcpServer->connectClient(m_clientId);
    m_core->loadEnergyPlugins();
    qCDebug(dcTests) << "In-process server started";
}

void ZenqoTestBase::stopServer()
{
    if (!m_core)
        return;
    delete m_core;
    m_core = nullptr;
    // The transport went with the core, so only the pointer is cleared.
    m_mockTcpServer = nullptr;
    // Objects scheduled with deleteLater during shutdown are destroyed now, before a restart
    // creates a new core.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    qCDebug(dcTests) << "In-process server stopped";
}

void ZenqoTestBase::restartServer()
{
    stopServer();
    startServer();
}

QVariant ZenqoTestBase::injectAndWait(const QString &method, const QVariantMap &params, const QUuid &clientId,
                                      const QByteArray &token)
{
    // Pre-increment makes the first id 1 and gives each request a fresh id to match its response
    // against.
    const int commandId = ++m_commandId;
    QVariantMap call;
    call.insert(QStringLiteral("id"), commandId);
    call.insert(QStringLiteral("method"), method);
    call.insert(QStringLiteral("params"), params);
    // An empty token leaves the "token" field out entirely.
    if (!token.isEmpty())
        call.insert(QStringLiteral("token"), QString::fromUtf8(token));

    const QUuid client = clientId.isNull() ? m_clientId : clientId;
    // The spy exists before injection, so a reply emitted synchronously inside injectData is still
    // caught.
    QSignalSpy spy(m_mockTcpServer, &MockTcpServer::outgoingData);
    m_mockTcpServer->injectData(client, QJsonDocument::fromVariant(call).toJson(QJsonDocument::Compact));
    return waitForResponse(spy, client, commandId);
}

QVariant ZenqoTestBase::injectRawAndWait(const QByteArray &data, const QUuid &clientId)
{
    const QUuid client = clientId.isNull() ? m_clientId : clientId;
    QSignalSpy spy(m_mockTcpServer, &MockTcpServer::outgoingData);
    m_mockTcpServer->injectData(client, data);
    // An invalid command id makes waitForResponse accept the first response to this client,
    // whatever its id.
    return waitForResponse(spy, client, QVariant());
}

QVariant ZenqoTestBase::waitForResponse(QSignalSpy &spy, const QUuid &clientId, const QVariant &commandId)
{
    QElapsedTimer timer;
    timer.start();
    // With a 10000 ms reply timeout, the wait is bounded by 15000 ms.
    const int limit = m_replyTimeout + responseWaitMargin;
    // Index of the next emission to examine, so each emission is parsed only once across waits.
    qsizetype checked = 0;
    while (true) {
        for (; checked < spy.count(); ++checked) {
            if (spy.at(checked).at(0).toUuid() != clientId)
                continue;
            const QVariantMap message = parseMessage(spy.at(checked));
            // Notifications carry no "status" and are skipped.
            if (!message.contains(QStringLiteral("status")))
                continue;
            if (!commandId.isValid() || message.value(QStringLiteral("id")) == commandId)
                return message;
        }
        const qint64 remaining = limit - timer.elapsed();
        // The loop also ends once stopServer has cleared the transport.
        if (remaining <= 0 || !m_mockTcpServer)
            break;
        // Returns on the next emission or when the remaining time runs out, and then the loop
        // rescans from checked.
        spy.wait(int(remaining));
    }
    qCWarning(dcTests) << "No response to request" << commandId << "within" << limit << "ms";
    return QVariant();
}

void ZenqoTestBase::enableNotifications(const QStringList &namespaces)
{
    const QVariant response = injectAndWait(QStringLiteral("JSONRPC.SetNotificationStatus"),
                                            { { QStringLiteral("namespaces"), namespaces } });
    const QVariantMap message = response.toMap();
    QVERIFY2(message.value(QStringLiteral("status")).toString() == QLatin1String("success"),
             QJsonDocument::fromVariant(response).toJson().constData());
    // The echoed list must match the requested one in order.
    QCOMPARE(message.value(QStringLiteral("params")).toMap().value(QStringLiteral("namespaces")).toStringList(), namespaces);
}

QVariant ZenqoTestBase::checkNotification(const QSignalSpy &spy, const QString &notification)
{
    QVariant found;
    for (const QList<QVariant> &emission : spy) {
        const QVariantMap message = parseMessage(emission);
        // Emissions for every client are examined, and responses never match because they have no
        // "notification" key.
        if (message.value(QStringLiteral("notification")).toString() == notification)
            found = message;
    }
    return found;
}

void ZenqoTestBase::setReplyTimeout(int msec)
{
    // Kept even without a running server, so the next startServer applies it.
    m_replyTimeout = msec;
    if (m_core)
        m_core->jsonRpcServer()->setReplyTimeout(msec);
}

}
