#ifndef JSONRPCHANDLER_H
#define JSONRPCHANDLER_H

#include "jsonhandler.h"

class JsonRpcServer;

// The namespace "JSONRPC": the handshake with the list of experiences, the
// per-client notification switch and introspection of the whole API.
class JsonRpcHandler : public JsonHandler
{
    Q_OBJECT
public:
    explicit JsonRpcHandler(JsonRpcServer *server, QObject *parent = nullptr);

    QString name() const override;

    Q_INVOKABLE JsonReply *Hello(const QVariantMap &params);
    Q_INVOKABLE JsonReply *SetNotificationStatus(const QVariantMap &params);
    Q_INVOKABLE JsonReply *Introspect(const QVariantMap &params);

private:
    JsonRpcServer *m_server;
};

#endif // JSONRPCHANDLER_H
