#ifndef JSONRPCSERVER_H
#define JSONRPCSERVER_H

#include "jsonhandler.h"

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QUuid>

class TransportInterface;

// The host's JSON-RPC server. Clients send one JSON object per message:
//     {"id": 1, "method": "Namespace.Method", "params": {...}, "token": "..."}
// ("params" and "token" are optional) and get
//     {"id": 1, "status": "success", "params": {...}}
// or, for a request that cannot be served,
//     {"id": 1, "status": "error", "error": "<what is wrong>"}
// ("id" is left out when the request had no usable one). Every request is
// checked against the method's schema before its handler is called.
// Notifications {"notification": "Namespace.Name", "params": {...}} go only to
// clients that enabled the namespace with JSONRPC.SetNotificationStatus.
//
// A message over maxMessageSize is answered with an error and its connection
// is closed; after any other error the connection stays usable. An
// asynchronous reply that has not finished within replyTimeout() is answered
// with an error.
class JsonRpcServer : public QObject
{
    Q_OBJECT
public:
    static constexpr int maxMessageSize = 1024 * 1024;
    static constexpr int defaultReplyTimeout = 120000;

    explicit JsonRpcServer(QObject *parent = nullptr);
    ~JsonRpcServer() override;

    void registerTransport(TransportInterface *transport);

    // Returns false when the handler's namespace is already taken.
    bool registerHandler(JsonHandler *handler);
    // Also lists the handler in JSONRPC.Hello's "experiences".
    bool registerExperienceHandler(JsonHandler *handler, const QString &experienceName,
                                   const QString &experienceVersion);

    JsonHandler *handler(const QString &nameSpace) const;
    QStringList namespaces() const;
    // Entries {"name", "version"}.
    QVariantList experiences() const;

    int replyTimeout() const;
    void setReplyTimeout(int msec);

    // The client whose request is being handled; null outside of a call.
    QUuid currentClientId() const;
    QStringList notificationNamespaces(const QUuid &clientId) const;
    // Returns an error text, empty when every namespace exists.
    QString setNotificationNamespaces(const QUuid &clientId, const QStringList &namespaces);

    // {"methods", "notifications", "types"} of every registered handler.
    QVariantMap introspect() const;

private slots:
    // Connected by meta-method to every registered notification signal.
    void onHandlerNotification(const QVariantMap &params);

private:
    struct Client {
        TransportInterface *transport = nullptr;
        QStringList notificationNamespaces;
    };
    struct PendingReply {
        QUuid clientId;
        int commandId = 0;
        QString method;
        bool answered = false;
    };
    struct Request {
        int commandId = 0;
        JsonHandler *handler = nullptr;
        QString method;
        QVariantMap params;
    };

    void onClientConnected(TransportInterface *transport, const QUuid &clientId);
    void onClientDisconnected(const QUuid &clientId);
    void onDataAvailable(TransportInterface *transport, const QUuid &clientId, const QByteArray &data);
    void onHandlerDestroyed(QObject *handler);
    void onAsyncReplyFinished(JsonReply *reply);
    void onAsyncReplyTimedOut(JsonReply *reply);

    QString parseRequest(const QJsonObject &message, Request *request) const;
    void processRequest(const QUuid &clientId, const Request &request);
    void connectNotifications(JsonHandler *handler);
    void updateTypes();

    void sendReply(const QUuid &clientId, int commandId, const JsonReply *reply);
    void sendSuccess(const QUuid &clientId, int commandId, const QVariantMap &params);
    void sendError(const QUuid &clientId, const QJsonValue &commandId, const QString &error);
    void sendMessage(const QUuid &clientId, const QJsonObject &message);

    QHash<QString, JsonHandler *> m_handlers;
    QVariantList m_experiences;
    QVariantMap m_enums;
    QVariantMap m_objects;
    // (handler, signal index) -> notification name
    QHash<QPair<const QObject *, int>, QString> m_notificationSignals;
    QHash<QUuid, Client> m_clients;
    QHash<JsonReply *, PendingReply> m_pendingReplies;
    QUuid m_currentClientId;
    int m_replyTimeout = defaultReplyTimeout;
};

#endif // JSONRPCSERVER_H
