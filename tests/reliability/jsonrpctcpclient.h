#ifndef JSONRPCTCPCLIENT_H
#define JSONRPCTCPCLIENT_H

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QSet>
#include <QTcpSocket>
#include <QVariantList>
#include <QVariantMap>

#include <functional>

// A well-behaved JSON-RPC client of the host's TCP server (one JSON object per
// line), for reliability and load tests. It keeps every reply by its id and
// every notification in arrival order.
//
// Two ways to use it: call() sends one request and spins the event loop until
// its reply is there, which suits one client at a time; many concurrent
// clients send with sendRequest() and react to replyReceived() instead, so no
// client waits inside another one's wait.
//
//     JsonRpcTcpClient client;
//     QVERIFY2(client.connectToServer(QHostAddress::LocalHost, port), qPrintable(client.errorString()));
//     const QVariantMap hello = client.call("JSONRPC.Hello");
//     QCOMPARE(hello.value("status").toString(), "success");
class JsonRpcTcpClient : public QObject
{
    Q_OBJECT
public:
    static constexpr int defaultTimeout = 30000;

    explicit JsonRpcTcpClient(QObject *parent = nullptr);

    // Spins the event loop until connected, at most timeoutMs.
    bool connectToServer(const QHostAddress &address, quint16 port, int timeoutMs = defaultTimeout);
    void disconnectFromServer();
    bool isConnected() const;

    // Returns the request's id, or -1 when not connected.
    int sendRequest(const QString &method, const QVariantMap &params = QVariantMap());
    // The reply {"id", "status", "params"} or {"id", "status", "error"}; an
    // empty map when none came within timeoutMs or the connection went away
    // (errorString() tells which).
    QVariantMap waitForReply(int id, int timeoutMs = defaultTimeout);
    QVariantMap call(const QString &method, const QVariantMap &params = QVariantMap(), int timeoutMs = defaultTimeout);
    // Removes and returns a reply that has arrived; an empty map otherwise.
    QVariantMap takeReply(int id);

    // Enables the namespaces' notifications; false when the server refused.
    bool enableNotifications(const QStringList &namespaces, int timeoutMs = defaultTimeout);
    // {"notification", "params"} maps in arrival order.
    QVariantList notifications() const;
    QVariantList takeNotifications();
    // Waits until a notification of that name is among the collected ones.
    bool waitForNotification(const QString &name, int timeoutMs = defaultTimeout);

    int pendingRequestCount() const;
    QString errorString() const;

signals:
    void replyReceived(int id, const QVariantMap &reply);
    void notificationReceived(const QVariantMap &notification);
    void disconnected();

private:
    void onReadyRead();
    void onDisconnected();
    void handleMessage(const QByteArray &line);
    // Spins the event loop until done() holds, the connection ends or timeoutMs pass.
    bool waitFor(const std::function<bool()> &done, int timeoutMs);

    QTcpSocket m_socket;
    QByteArray m_buffer;
    // Bytes of m_buffer already searched for a newline.
    qsizetype m_scanned = 0;
    int m_nextId = 1;
    QHash<int, QVariantMap> m_replies;
    QSet<int> m_pending;
    QVariantList m_notifications;
    QString m_errorString;
};

#endif // JSONRPCTCPCLIENT_H
