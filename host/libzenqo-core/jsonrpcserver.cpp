/*
 * Routes JSON requests that arrive over registered transports to namespace handlers, then sends
 * their answers and notifications back. Each message passes through onDataAvailable (size, JSON
 * and object checks), then parseRequest (id, members, token, method name, params validated against
 * the merged type tables), then processRequest, which calls the handler with the current client id
 * set. Sync or already finished replies are answered at once. Others wait in m_pendingReplies
 * until they finish, time out or are destroyed; the answered flag means each pending reply
 * produces one answer. Handler notification signals are connected by name and forwarded only to
 * clients that enabled that namespace.
 */
#include "jsonrpcserver.h"
#include "hostlogging.h"
#include "jsonrpchandler.h"
#include "jsonvalidator.h"
#include "transportinterface.h"

#include <QJsonDocument>
#include <QMetaMethod>

#include <cmath>
#include <limits>

namespace {

// These are the only members a request may have; any other key makes parseRequest refuse it.
const QStringList requestKeys = {
    QStringLiteral("id"), QStringLiteral("method"), QStringLiteral("params"), QStringLiteral("token")
};

// Accepts only a JSON number with no fraction that fits in an int. For example, 7 gives 7, while
// 7.5, 3e10 or the string "7" return false and leave *commandId untouched.
bool readCommandId(const QJsonValue &value, int *commandId)
{
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    if (std::trunc(number) != number || number < std::numeric_limits<int>::min()
            || number > std::numeric_limits<int>::max())
        return false;
    *commandId = int(number);
    return true;
}

}

JsonRpcServer::JsonRpcServer(QObject *parent)
    : QObject(parent)
{
    // The JSONRPC handler is registered first and parented to the server, so Hello and Introspect
    // exist before any transport or other handler.
    registerHandler(new JsonRpcHandler(this, this));
}

JsonRpcServer::~JsonRpcServer()
{
    // Handlers and replies may outlive the server (or die in its QObject
    // destructor, after these members): they must not call back into it.
    for (JsonHandler *handler : std::as_const(m_handlers))
        handler->disconnect(this);
    // Disconnecting stops the finished, timedOut and destroyed lambdas, which capture this.
    for (auto it = m_pendingReplies.constBegin(); it != m_pendingReplies.constEnd(); ++it)
        it.key()->disconnect(this);
}

void JsonRpcServer::registerTransport(TransportInterface *transport)
{
    // The lambdas bind the transport, so a client is tied to the transport it was first seen on.
    // Disconnects need no transport because m_clients is keyed by client id alone.
    connect(transport, &TransportInterface::clientConnected, this, [this, transport](const QUuid &clientId) {
        onClientConnected(transport, clientId);
    });
    connect(transport, &TransportInterface::clientDisconnected, this, &JsonRpcServer::onClientDisconnected);
    connect(transport, &TransportInterface::dataAvailable, this, [this, transport](const QUuid &clientId, const QByteArray &data) {
        onDataAvailable(transport, clientId, data);
    });
    qCDebug(dcJsonRpc) << "Registered transport" << transport->name();
}

// Refuses an empty name, a name containing a dot (parseRequest uses the dot to separate namespace
// from method) and a name already taken. On success it wires the cleanup on destruction and the
// notification signals, then rebuilds the merged type tables.
bool JsonRpcServer::registerHandler(JsonHandler *handler)
{
    const QString nameSpace = handler->name();
    if (nameSpace.isEmpty() || nameSpace.contains(QLatin1Char('.')) || m_handlers.contains(nameSpace)) {
        qCWarning(dcJsonRpc) << "Cannot register a JSON-RPC handler for namespace" << nameSpace
                             << ": the name is invalid or already taken";
        return false;
    }
    m_handlers.insert(nameSpace, handler);
    connect(handler, &QObject::destroyed, this, &JsonRpcServer::onHandlerDestroyed);
    connectNotifications(handler);
    updateTypes();
    qCDebug(dcJsonRpc) << "Registered JSON-RPC handler" << nameSpace << "with" << handler->methods().count()
                       << "methods and" << handler->notifications().count() << "notifications";
    return true;
}

bool JsonRpcServer::registerExperienceHandler(JsonHandler *handler, const QString &experienceName,
                                              const QString &experienceVersion)
{
    if (!registerHandler(handler))
        return false;
    QVariantMap experience;
    experience.insert(QStringLiteral("name"), experienceName);
    experience.insert(QStringLiteral("version"), experienceVersion);
    // An experience is listed only after its handler registers successfully. onHandlerDestroyed
    // leaves m_experiences as it is.
    m_experiences.append(experience);
    qCInfo(dcJsonRpc) << "Experience" << experienceName << experienceVersion << "registered";
    return true;
}

JsonHandler *JsonRpcServer::handler(const QString &nameSpace) const
{
    // Returns null for an unknown namespace.
    return m_handlers.value(nameSpace);
}

QStringList JsonRpcServer::namespaces() const
{
    // Sorted so that Hello lists namespaces in a fixed order.
    QStringList names = m_handlers.keys();
    names.sort();
    return names;
}

QVariantList JsonRpcServer::experiences() const
{
    return m_experiences;
}

int JsonRpcServer::replyTimeout() const
{
    return m_replyTimeout;
}

void JsonRpcServer::setReplyTimeout(int msec)
{
    // Clamped to the range 1..defaultReplyTimeout: 0 or a negative value gives 1 ms, and anything
    // above the default gives the default, so this setter can only shorten the timeout.
    m_replyTimeout = qBound(1, msec, defaultReplyTimeout);
}

QUuid JsonRpcServer::currentClientId() const
{
    return m_currentClientId;
}

QStringList JsonRpcServer::notificationNamespaces(const QUuid &clientId) const
{
    // An unknown client yields the empty list of a default-constructed Client.
    return m_clients.value(clientId).notificationNamespaces;
}

QString JsonRpcServer::setNotificationNamespaces(const QUuid &clientId, const QStringList &namespaces)
{
    // All names are checked before the client is looked up, so one unknown name leaves the old
    // list intact. The error names the first unknown namespace.
    for (const QString &nameSpace : namespaces) {
        if (!m_handlers.contains(nameSpace))
            return QStringLiteral("Unknown namespace \"%1\"").arg(nameSpace);
    }
    auto it = m_clients.find(clientId);
    if (it == m_clients.end())
        return QStringLiteral("Unknown client");
    it->notificationNamespaces = namespaces;
    // Duplicates are dropped, so [A, A, B] is stored as [A, B]. An empty list switches every
    // notification off.
    it->notificationNamespaces.removeDuplicates();
    qCDebug(dcJsonRpc) << "Client" << clientId.toString() << "receives notifications of" << it->notificationNamespaces;
    return QString();
}

QVariantMap JsonRpcServer::introspect() const
{
    QVariantMap methods;
    QVariantMap notifications;
    // Keys take the form Namespace.Name, the same form parseRequest splits and
    // onHandlerNotification sends.
    for (JsonHandler *handler : std::as_const(m_handlers)) {
        const QVariantMap handlerMethods = handler->methods();
        for (auto it = handlerMethods.constBegin(); it != handlerMethods.constEnd(); ++it)
            methods.insert(handler->name() + QLatin1Char('.') + it.key(), it.value());
        const QVariantMap handlerNotifications = handler->notifications();
        for (auto it = handlerNotifications.constBegin(); it != handlerNotifications.constEnd(); ++it)
            notifications.insert(handler->name() + QLatin1Char('.') + it.key(), it.value());
    }
    QVariantMap types;
    // Types come from the tables kept by updateTypes, already merged over all handlers.
    types.insert(QStringLiteral("enums"), m_enums);
    types.insert(QStringLiteral("objects"), m_objects);

    QVariantMap result;
    result.insert(QStringLiteral("methods"), methods);
    result.insert(QStringLiteral("notifications"), notifications);
    result.insert(QStringLiteral("types"), types);
    return result;
}

void JsonRpcServer::onHandlerNotification(const QVariantMap &params)
{
    // Every notification signal is connected to this one slot, so sender() and senderSignalIndex()
    // are what identify the handler and the signal that fired.
    JsonHandler *handler = qobject_cast<JsonHandler *>(sender());
    if (!handler)
        return;
    // Maps the pair of handler and signal index back to the notification name; a signal that
    // connectNotifications did not record is ignored.
    const QString name = m_notificationSignals.value(qMakePair(static_cast<const QObject *>(handler), senderSignalIndex()));
    if (name.isEmpty())
        return;
    const QString nameSpace = handler->name();
    QJsonObject message;
    message.insert(QStringLiteral("notification"), nameSpace + QLatin1Char('.') + name);
    message.insert(QStringLiteral("params"), QJsonObject::fromVariantMap(params));
    // Only clients that enabled this namespace receive the message. It carries no id, which sets
    // it apart from replies.
    for (auto it = m_clients.constBegin(); it != m_clients.constEnd(); ++it) {
        if (it->notificationNamespaces.contains(nameSpace))
            sendMessage(it.key(), message);
    }
}

void JsonRpcServer::onClientConnected(TransportInterface *transport, const QUuid &clientId)
{
    // onDataAvailable calls this for every message, so a client that sends data is registered even
    // without a prior clientConnected. A repeated call changes nothing.
    if (m_clients.contains(clientId))
        return;
    Client client;
    client.transport = transport;
    m_clients.insert(clientId, client);
    qCDebug(dcJsonRpc) << "Client connected" << clientId.toString() << "over" << transport->name();
}

void JsonRpcServer::onClientDisconnected(const QUuid &clientId)
{
    // Pending replies of the client keep running; their answers are dropped.
    if (m_clients.remove(clientId))
        qCDebug(dcJsonRpc) << "Client disconnected" << clientId.toString();
}

void JsonRpcServer::onDataAvailable(TransportInterface *transport, const QUuid &clientId, const QByteArray &data)
{
    onClientConnected(transport, clientId);

    // Size is checked before parsing. The error goes out first, while the client is still in
    // m_clients, and only then is the connection closed.
    if (data.size() > maxMessageSize) {
        qCWarning(dcJsonRpc) << "Client" << clientId.toString() << "sent a message of" << data.size()
                             << "bytes; closing its connection";
        sendError(clientId, QJsonValue(), QStringLiteral("The message has %1 bytes, more than the limit of %2 bytes; "
                                                         "closing the connection").arg(data.size()).arg(maxMessageSize));
        transport->terminateClientConnection(clientId);
        return;
    }

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(data, &parseError);
    // Parse failures are answered without an id, since none could be read. The offset is the
    // position Qt reports in the input data.
    if (parseError.error != QJsonParseError::NoError) {
        qCDebug(dcJsonRpc) << "Client" << clientId.toString() << "sent data that is not JSON:" << parseError.errorString();
        sendError(clientId, QJsonValue(), QStringLiteral("The message is not valid JSON: %1 at offset %2")
                  .arg(parseError.errorString()).arg(parseError.offset));
        return;
    }
    if (!document.isObject()) {
        sendError(clientId, QJsonValue(), QStringLiteral("The message is not a JSON object"));
        return;
    }

    Request request;
    const QString error = parseRequest(document.object(), &request);
    if (!error.isEmpty()) {
        qCDebug(dcJsonRpc) << "Refusing request of client" << clientId.toString() << ":" << error;
        // The raw id is passed on, and sendError includes it only if it reads as an int. A request
        // refused because of a bad id therefore gets an answer without one.
        sendError(clientId, document.object().value(QStringLiteral("id")), error);
        return;
    }
    processRequest(clientId, request);
}

QString JsonRpcServer::parseRequest(const QJsonObject &message, Request *request) const
{
    // Checks run in a fixed order and the first failure is returned: id, unknown members, token
    // type, method form, namespace, method, then params.
    if (!message.contains(QStringLiteral("id")))
        return QStringLiteral("The request has no \"id\"");
    if (!readCommandId(message.value(QStringLiteral("id")), &request->commandId))
        return QStringLiteral("The request's \"id\" is not an integer");
    for (auto it = message.constBegin(); it != message.constEnd(); ++it) {
        if (!requestKeys.contains(it.key()))
            return QStringLiteral("The request has the unknown member \"%1\"").arg(it.key());
    }
    if (message.contains(QStringLiteral("token")) && !message.value(QStringLiteral("token")).isString())
        return QStringLiteral("The request's \"token\" is not a string");

    const QJsonValue methodValue = message.value(QStringLiteral("method"));
    if (!methodValue.isString())
        return QStringLiteral("The request has no \"method\" string");
    // Exactly one dot is required. "Integrations.GetThings" passes; "GetThings" and "A.B.C" fail
    // on the part count, and ".X" or "X." fail on an empty part.
    const QStringList parts = methodValue.toString().split(QLatin1Char('.'));
    if (parts.count() != 2 || parts.first().isEmpty() || parts.last().isEmpty())
        return QStringLiteral("The method \"%1\" is not of the form Namespace.Method").arg(methodValue.toString());
    request->handler = m_handlers.value(parts.first());
    if (!request->handler)
        return QStringLiteral("Unknown namespace \"%1\"").arg(parts.first());
    request->method = parts.last();
    if (!request->handler->hasMethod(request->method))
        return QStringLiteral("Unknown method \"%1\"").arg(methodValue.toString());

    const QJsonValue paramsValue = message.value(QStringLiteral("params"));
    // A missing params member becomes an empty object and is still validated against the method's
    // param description.
    if (!paramsValue.isUndefined() && !paramsValue.isObject())
        return QStringLiteral("The request's \"params\" is not an object");
    const QJsonObject params = paramsValue.toObject();
    // The validator gets the enum and object tables merged over all handlers, so types described
    // by any handler are available to it.
    const QString invalid = JsonValidator(m_enums, m_objects).validateParams(request->handler->methodParams(request->method), params);
    if (!invalid.isEmpty())
        return QStringLiteral("Invalid params for %1: %2").arg(methodValue.toString(), invalid);
    request->params = params.toVariantMap();
    return QString();
}

void JsonRpcServer::processRequest(const QUuid &clientId, const Request &request)
{
    const QString fullName = request.handler->name() + QLatin1Char('.') + request.method;
    qCDebug(dcJsonRpc) << "Calling" << fullName << "for client" << clientId.toString();

    // The current client id is set only around the synchronous call; handler code that reads it
    // later gets a null QUuid.
    m_currentClientId = clientId;
    JsonReply *reply = request.handler->callMethod(request.method, request.params);
    m_currentClientId = QUuid();

    // A null reply means the handler described the method but callMethod produced nothing for it.
    if (!reply) {
        qCWarning(dcJsonRpc) << "Handler of" << request.handler->name() << "registered" << request.method
                             << "but does not implement it";
        sendError(clientId, request.commandId, QStringLiteral("Internal error: %1 is not implemented").arg(fullName));
        return;
    }
    // Sync replies, and async replies that finished inside the call, are answered at once and
    // freed through deleteLater.
    if (reply->type() == JsonReply::TypeSync || reply->isFinished()) {
        sendReply(clientId, request.commandId, reply);
        reply->deleteLater();
        return;
    }

    // Any other reply is tracked by its pointer. The three connections below answer it when it
    // finishes, times out or is destroyed.
    PendingReply pending;
    pending.clientId = clientId;
    pending.commandId = request.commandId;
    pending.method = fullName;
    m_pendingReplies.insert(reply, pending);
    connect(reply, &JsonReply::finished, this, [this, reply] { onAsyncReplyFinished(reply); });
    connect(reply, &JsonReply::timedOut, this, [this, reply] { onAsyncReplyTimedOut(reply); });
    // Handles a reply that is deleted without finishing. take removes the entry, and an error is
    // sent unless the timeout already answered. On a missing key, take returns a default entry
    // with a null client id, so nothing is sent; the finish path disconnects first, so this never
    // follows a normal finish.
    connect(reply, &QObject::destroyed, this, [this, reply] {
        const PendingReply lost = m_pendingReplies.take(reply);
        if (!lost.answered && !lost.clientId.isNull())
            sendError(lost.clientId, lost.commandId, QStringLiteral("%1 was aborted: its handler went away").arg(lost.method));
    });
    // The wait starts only after the connections exist, so any signal emitted from startWait is
    // already handled.
    reply->startWait(m_replyTimeout);
}

void JsonRpcServer::onHandlerDestroyed(QObject *handler)
{
    // Removes the destroyed handler's namespace and its notification signals, then rebuilds the
    // types so that validation and introspection drop its enums and objects.
    for (auto it = m_handlers.begin(); it != m_handlers.end();) {
        if (it.value() == handler)
            it = m_handlers.erase(it);
        else
            ++it;
    }
    for (auto it = m_notificationSignals.begin(); it != m_notificationSignals.end();) {
        if (it.key().first == handler)
            it = m_notificationSignals.erase(it);
        else
            ++it;
    }
    updateTypes();
}

void JsonRpcServer::onAsyncReplyFinished(JsonReply *reply)
{
    auto it = m_pendingReplies.find(reply);
    if (it == m_pendingReplies.end())
        return;
    // A reply that timed out was already answered with an error, so its late result is discarded
    // here; only now is the object released.
    if (!it->answered)
        sendReply(it->clientId, it->commandId, reply);
    m_pendingReplies.erase(it);
    // Disconnecting before deleteLater keeps the destroyed lambda from sending an abort error.
    reply->disconnect(this);
    reply->deleteLater();
}

void JsonRpcServer::onAsyncReplyTimedOut(JsonReply *reply)
{
    auto it = m_pendingReplies.find(reply);
    if (it == m_pendingReplies.end() || it->answered)
        return;
    // The reply object stays with its handler until it finishes, because the
    // handler may still hold it.
    it->answered = true;
    qCWarning(dcJsonRpc) << it->method << "did not finish within" << m_replyTimeout << "ms";
    // The entry stays, with answered set, so a later finish or destruction sends nothing more.
    sendError(it->clientId, it->commandId, QStringLiteral("%1 did not finish within %2 ms").arg(it->method).arg(m_replyTimeout));
}

void JsonRpcServer::connectNotifications(JsonHandler *handler)
{
    // The signal is only found at run time by its name, so each notification is connected to this
    // one slot through QMetaMethod.
    const QMetaMethod slot = metaObject()->method(metaObject()->indexOfSlot("onHandlerNotification(QVariantMap)"));
    const QVariantMap notifications = handler->notifications();
    for (auto it = notifications.constBegin(); it != notifications.constEnd(); ++it) {
        // For example, a notification named ThingAdded needs a signal ThingAdded(QVariantMap).
        const QByteArray signature = it.key().toUtf8() + "(QVariantMap)";
        const int signalIndex = handler->metaObject()->indexOfSignal(signature.constData());
        if (signalIndex < 0) {
            qCWarning(dcJsonRpc) << "Handler" << handler->name() << "registers the notification" << it.key()
                                 << "but has no signal" << signature;
            continue;
        }
        const QMetaMethod signal = handler->metaObject()->method(signalIndex);
        connect(handler, signal, this, slot);
        // methodIndex is the same index that senderSignalIndex reports in onHandlerNotification,
        // which makes this pair the lookup key there.
        m_notificationSignals.insert(qMakePair(static_cast<const QObject *>(handler), signal.methodIndex()), it.key());
    }
}

void JsonRpcServer::updateTypes()
{
    // The tables are rebuilt from scratch on every registration and every handler destruction. A
    // type name defined by two handlers keeps the value of the handler visited last.
    m_enums.clear();
    m_objects.clear();
    for (JsonHandler *handler : std::as_const(m_handlers)) {
        m_enums.insert(handler->enums());
        m_objects.insert(handler->objects());
    }
}

void JsonRpcServer::sendReply(const QUuid &clientId, int commandId, const JsonReply *reply)
{
    // An error reply sends only its error text; a successful reply sends its data as params.
    if (reply->isError())
        sendError(clientId, commandId, reply->errorText());
    else
        sendSuccess(clientId, commandId, reply->data());
}

void JsonRpcServer::sendSuccess(const QUuid &clientId, int commandId, const QVariantMap &params)
{
    QJsonObject message;
    message.insert(QStringLiteral("id"), commandId);
    message.insert(QStringLiteral("status"), QStringLiteral("success"));
    message.insert(QStringLiteral("params"), QJsonObject::fromVariantMap(params));
    sendMessage(clientId, message);
}

void JsonRpcServer::sendError(const QUuid &clientId, const QJsonValue &commandId, const QString &error)
{
    QJsonObject message;
    // The id is included only when it reads as an int, whereas sendSuccess always includes one.
    int id = 0;
    if (readCommandId(commandId, &id))
        message.insert(QStringLiteral("id"), id);
    message.insert(QStringLiteral("status"), QStringLiteral("error"));
    message.insert(QStringLiteral("error"), error);
    sendMessage(clientId, message);
}

void JsonRpcServer::sendMessage(const QUuid &clientId, const QJsonObject &message)
{
    // A message for a client no longer in m_clients is dropped silently, which is how answers to
    // disconnected clients disappear. Every message is sent as compact JSON.
    const auto it = m_clients.constFind(clientId);
    if (it == m_clients.constEnd())
        return;
    it->transport->sendData(clientId, QJsonDocument(message).toJson(QJsonDocument::Compact));
}
