/*
 * Implements the JSONRPC namespace. The constructor describes an Experience object and three
 * methods to the JsonHandler base, and each method reads its answer from the JsonRpcServer it was
 * built with. Hello reports the server name, application version, protocol version, namespaces and
 * registered experiences. SetNotificationStatus replaces the calling client's notification
 * namespaces, and Introspect returns the server's merged description of all handlers.
 * SetNotificationStatus relies on the server setting the current client id only while it
 * dispatches the call.
 */
#include "jsonrpchandler.h"
#include "jsonrpcserver.h"

#include <QCoreApplication>

namespace {

// Reported as protocolVersion by Hello, separately from the application version that comes from
// QCoreApplication.
const char protocolVersion[] = "1.0";

}

JsonRpcHandler::JsonRpcHandler(JsonRpcServer *server, QObject *parent)
    : JsonHandler(parent)
    , m_server(server)
{
    const QString string = basicTypeToString(String);
    registerObject(QStringLiteral("Experience"), QVariantMap { { QStringLiteral("name"), string },
                                                               { QStringLiteral("version"), string } });

    // All three methods are registered with PermissionScopeNone.
    registerMethod(QStringLiteral("Hello"), QStringLiteral("Greets the server. Returns what it is and which experiences it runs."),
                   QVariantMap { { QStringLiteral("o:locale"), string } },
                   QVariantMap { { QStringLiteral("server"), string },
                                 { QStringLiteral("version"), string },
                                 { QStringLiteral("protocolVersion"), string },
                                 { QStringLiteral("namespaces"), QVariantList { string } },
                                 { QStringLiteral("experiences"), QVariantList { QStringLiteral("$ref:Experience") } } },
                   Types::PermissionScopeNone);
    // The description matches the server's behaviour: the given list replaces the client's
    // previous one outright.
    registerMethod(QStringLiteral("SetNotificationStatus"),
                   QStringLiteral("Sets the namespaces whose notifications this client receives; every other namespace is switched off."),
                   QVariantMap { { QStringLiteral("namespaces"), QVariantList { string } } },
                   QVariantMap { { QStringLiteral("namespaces"), QVariantList { string } } },
                   Types::PermissionScopeNone);
    registerMethod(QStringLiteral("Introspect"), QStringLiteral("Describes every method, notification and type of the API."),
                   QVariantMap(),
                   QVariantMap { { QStringLiteral("methods"), basicTypeToString(Object) },
                                 { QStringLiteral("notifications"), basicTypeToString(Object) },
                                 { QStringLiteral("types"), basicTypeToString(Object) } },
                   Types::PermissionScopeNone);
}

QString JsonRpcHandler::name() const
{
    return QStringLiteral("JSONRPC");
}

JsonReply *JsonRpcHandler::Hello(const QVariantMap &params)
{
    // The optional locale param is accepted but not read.
    Q_UNUSED(params)
    QVariantMap data;
    data.insert(QStringLiteral("server"), QStringLiteral("zenqod"));
    data.insert(QStringLiteral("version"), QCoreApplication::applicationVersion());
    data.insert(QStringLiteral("protocolVersion"), QString::fromLatin1(protocolVersion));
    // Namespaces come back sorted by the server; experiences come back in the order they were
    // registered.
    data.insert(QStringLiteral("namespaces"), m_server->namespaces());
    data.insert(QStringLiteral("experiences"), m_server->experiences());
    return createReply(data);
}

JsonReply *JsonRpcHandler::SetNotificationStatus(const QVariantMap &params)
{
    // This id is only valid during the synchronous call: processRequest sets it before callMethod
    // and clears it afterwards, so reading it later gives a null QUuid.
    const QUuid clientId = m_server->currentClientId();
    // Every name is validated before anything changes. Example: the old list is [Integrations] and
    // the request asks for [Integrations, Foo] with no Foo handler; this returns an error and
    // keeps [Integrations].
    const QString error = m_server->setNotificationNamespaces(clientId, params.value(QStringLiteral("namespaces")).toStringList());
    // The reply always reports the list as it stands after the attempt, whether or not the attempt
    // failed.
    JsonReply *reply = createReply({ { QStringLiteral("namespaces"), m_server->notificationNamespaces(clientId) } });
    if (!error.isEmpty())
        reply->setError(error);
    return reply;
}

JsonReply *JsonRpcHandler::Introspect(const QVariantMap &params)
{
    Q_UNUSED(params)
    return createReply(m_server->introspect());
}
