#ifndef ZENQOTESTBASE_H
#define ZENQOTESTBASE_H

#include <QObject>
#include <QSignalSpy>
#include <QUuid>
#include <QVariant>

class ZenqoCore;

namespace zenqoserver {

class MockTcpServer;

// Base of test programs that talk to the host server in-process, over the
// mock transport, the way a JSON-RPC client would. Settings and storage live
// under the temporary "zenqo-test" location of the program.
//
// initTestCase() and cleanupTestCase() are plain methods, not slots: a
// derived test class declares its own slots and calls them.
class ZenqoTestBase : public QObject
{
    Q_OBJECT
public:
    explicit ZenqoTestBase(QObject *parent = nullptr);
    ~ZenqoTestBase() override;

    // Empty when the response has "status" "success" and params[errorField]
    // equals expectedError; otherwise the failure message.
    static QString jsonRpcErrorCheck(const QVariant &response, const QString &errorField, const QString &expectedError);

protected:
    // Sets the logging rules (one rule per line) and starts the server. The
    // host keeps no event log, so disableLogEngine changes nothing.
    void initTestCase(const QString &loggingRules = QString(), bool disableLogEngine = true);
    void cleanupTestCase();

    void startServer();
    void stopServer();
    void restartServer();

    // Sends one request and waits (bounded by the server's reply timeout) for
    // its response: {"id", "status", "params"} or {"id", "status", "error"}.
    // An invalid variant when none came. A null clientId is the base's client.
    QVariant injectAndWait(const QString &method, const QVariantMap &params = QVariantMap(),
                           const QUuid &clientId = QUuid(), const QByteArray &token = QByteArray("default"));
    // Sends raw bytes and waits for the next response (not notification) to the client.
    QVariant injectRawAndWait(const QByteArray &data, const QUuid &clientId = QUuid());

    void enableNotifications(const QStringList &namespaces);
    // The last notification of that name among the messages the spy (on
    // MockTcpServer::outgoingData) caught, as {"notification", "params"};
    // an invalid variant when there is none.
    QVariant checkNotification(const QSignalSpy &spy, const QString &notification);

    // Applies to the running server and to servers started later.
    void setReplyTimeout(int msec);

    ZenqoCore *m_core = nullptr;
    MockTcpServer *m_mockTcpServer = nullptr;
    QUuid m_clientId;

private:
    QVariant waitForResponse(QSignalSpy &spy, const QUuid &clientId, const QVariant &commandId);

    int m_commandId = 0;
    int m_replyTimeout;
};

}

// Fails the calling test function unless the JSON-RPC response succeeded and
// its params[errorField] equals the expected key.
#define verifyError(response, errorField, expectedError) \
    do { \
        const QString zenqoFailure = zenqoserver::ZenqoTestBase::jsonRpcErrorCheck(response, errorField, expectedError); \
        QVERIFY2(zenqoFailure.isEmpty(), qPrintable(zenqoFailure)); \
    } while (false)

#endif // ZENQOTESTBASE_H
