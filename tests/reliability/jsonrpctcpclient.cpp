/*
 * Speaks newline-delimited JSON to a TCP server: each request goes out as one compact JSON object
 * followed by a newline, and each incoming line is parsed and filed as a notification (kept in
 * arrival order) or as a reply keyed by its id. The blocking helpers spin nested QEventLoops so
 * socket data keeps being read while they wait. connectToServer quits its loop on the connected,
 * error and timer signals; waitFor's loop quits on the client's own replyReceived,
 * notificationReceived and disconnected signals. m_pending holds ids sent but not yet answered,
 * and m_errorString keeps the most recent failure text.
 */
#include "jsonrpctcpclient.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

JsonRpcTcpClient::JsonRpcTcpClient(QObject *parent)
    : QObject(parent)
{
    // readyRead feeds the line parser; disconnected records a reason and wakes any waitFor loop
    // through the class's own disconnected signal.
    connect(&m_socket, &QTcpSocket::readyRead, this, &JsonRpcTcpClient::onReadyRead);
    connect(&m_socket, &QTcpSocket::disconnected, this, &JsonRpcTcpClient::onDisconnected);
}

bool JsonRpcTcpClient::connectToServer(const QHostAddress &address, quint16 port, int timeoutMs)
{
    // onDisconnected only writes its text when this string is empty, so clearing it lets a later
    // server close be reported.
    m_errorString.clear();
    m_socket.connectToHost(address, port);
    QEventLoop loop;
    connect(&m_socket, &QTcpSocket::connected, &loop, &QEventLoop::quit);
    connect(&m_socket, &QTcpSocket::errorOccurred, &loop, &QEventLoop::quit);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    // After connectToHost the socket may already be connected or already back to unconnected; then
    // no further signal is sure to come, so the loop is skipped rather than run to the timeout.
    if (m_socket.state() != QAbstractSocket::ConnectedState && m_socket.state() != QAbstractSocket::UnconnectedState)
        loop.exec();
    if (isConnected())
        return true;
    // No recorded socket error means the timer ended the wait; with timeoutMs 500 the text is "No
    // connection within 500 ms".
    m_errorString = m_socket.error() == QAbstractSocket::UnknownSocketError
            ? QStringLiteral("No connection within %1 ms").arg(timeoutMs) : m_socket.errorString();
    // Dropping the unfinished attempt leaves the socket unconnected for a later try.
    m_socket.abort();
    return false;
}

void JsonRpcTcpClient::disconnectFromServer()
{
    m_socket.abort();
}

bool JsonRpcTcpClient::isConnected() const
{
    return m_socket.state() == QAbstractSocket::ConnectedState;
}

int JsonRpcTcpClient::sendRequest(const QString &method, const QVariantMap &params)
{
    if (!isConnected()) {
        m_errorString = QStringLiteral("Not connected");
        return -1;
    }
    // Ids start at 1, so a real request never shares the -1 under which handleMessage files
    // replies without a usable id.
    const int id = m_nextId++;
    QJsonObject request { { QStringLiteral("id"), id }, { QStringLiteral("method"), method } };
    if (!params.isEmpty())
        request.insert(QStringLiteral("params"), QJsonObject::fromVariantMap(params));
    m_pending.insert(id);
    // Compact output holds no newline, so the trailing newline is the only message boundary.
    m_socket.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
    return id;
}

QVariantMap JsonRpcTcpClient::waitForReply(int id, int timeoutMs)
{
    // Even when waiting fails, a reply that arrived is still taken below; the error text tells a
    // timeout from a lost connection.
    if (!waitFor([this, id] { return m_replies.contains(id); }, timeoutMs)) {
        m_errorString = isConnected() ? QStringLiteral("No reply to request %1 within %2 ms").arg(id).arg(timeoutMs)
                                      : QStringLiteral("The connection ended before the reply to request %1").arg(id);
    }
    // Taking rather than reading keeps m_replies from growing; without a reply this is an empty
    // map.
    return takeReply(id);
}

QVariantMap JsonRpcTcpClient::call(const QString &method, const QVariantMap &params, int timeoutMs)
{
    const int id = sendRequest(method, params);
    // On a failed send, errorString() already holds "Not connected".
    return id < 0 ? QVariantMap() : waitForReply(id, timeoutMs);
}

QVariantMap JsonRpcTcpClient::takeReply(int id)
{
    return m_replies.take(id);
}

bool JsonRpcTcpClient::enableNotifications(const QStringList &namespaces, int timeoutMs)
{
    const QVariantMap reply = call(QStringLiteral("JSONRPC.SetNotificationStatus"),
                                   { { QStringLiteral("namespaces"), namespaces } }, timeoutMs);
    if (reply.value(QStringLiteral("status")) == QLatin1String("success"))
        return true;
    // An empty reply means waitForReply already set the error text; otherwise the server's own
    // error member is kept.
    if (!reply.isEmpty())
        m_errorString = reply.value(QStringLiteral("error")).toString();
    return false;
}

QVariantList JsonRpcTcpClient::notifications() const
{
    return m_notifications;
}

QVariantList JsonRpcTcpClient::takeNotifications()
{
    // The list is handed over and left empty, so a following waitForNotification only sees later
    // arrivals.
    return std::exchange(m_notifications, QVariantList());
}

bool JsonRpcTcpClient::waitForNotification(const QString &name, int timeoutMs)
{
    // Every collected notification is scanned, including ones from before this call; take the list
    // first to wait for a new one only.
    const auto arrived = [this, name] {
        for (const QVariant &notification : std::as_const(m_notifications)) {
            if (notification.toMap().value(QStringLiteral("notification")) == name)
                return true;
        }
        return false;
    };
    if (waitFor(arrived, timeoutMs))
        return true;
    m_errorString = QStringLiteral("No notification %1 within %2 ms").arg(name).arg(timeoutMs);
    return false;
}

int JsonRpcTcpClient::pendingRequestCount() const
{
    return int(m_pending.size());
}

QString JsonRpcTcpClient::errorString() const
{
    return m_errorString;
}

void JsonRpcTcpClient::onReadyRead()
{
    m_buffer.append(m_socket.readAll());
    // Only the newly arrived bytes are searched, so a long line that comes in
    // many pieces costs time in proportion to its length.
    qsizetype start = 0;
    qsizetype newline;
    // Bytes before m_scanned are known to hold no newline. Example: "ab" is buffered with
    // m_scanned 2, then "c\nd" arrives; the search starts at 2, finds the newline at 3, hands over
    // "abc", and the next search from 4 finds none.
    while ((newline = m_buffer.indexOf('\n', std::max(start, m_scanned))) >= 0) {
        const QByteArray line = m_buffer.mid(start, newline - start);
        start = newline + 1;
        handleMessage(line);
    }
    // Only whole lines are dropped; in the example "d" stays and m_scanned becomes 1.
    m_buffer.remove(0, start);
    m_scanned = m_buffer.size();
}

void JsonRpcTcpClient::onDisconnected()
{
    // An earlier, more specific error text is kept.
    if (m_errorString.isEmpty())
        m_errorString = QStringLiteral("The server closed the connection");
    emit disconnected();
}

void JsonRpcTcpClient::handleMessage(const QByteArray &line)
{
    // Empty or whitespace-only lines, such as a lone carriage return, carry no message.
    if (line.trimmed().isEmpty())
        return;
    // Unparsable text becomes an empty map, which is then filed as a reply under id -1.
    const QVariantMap message = QJsonDocument::fromJson(line).toVariant().toMap();
    if (message.contains(QStringLiteral("notification"))) {
        m_notifications.append(message);
        emit notificationReceived(message);
        return;
    }
    const int id = message.value(QStringLiteral("id"), -1).toInt();
    // Removing an id that was never sent is harmless for QSet.
    m_pending.remove(id);
    m_replies.insert(id, message);
    emit replyReceived(id, message);
}

bool JsonRpcTcpClient::waitFor(const std::function<bool()> &done, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    // done() is checked before the connection state, so data read before a disconnect still counts
    // as success.
    while (!done()) {
        if (!isConnected() || deadline.hasExpired())
            return false;
        // A fresh loop per round quits on any reply, notification, disconnect or the remaining
        // time, after which the condition is checked again.
        QEventLoop loop;
        connect(this, &JsonRpcTcpClient::replyReceived, &loop, &QEventLoop::quit);
        connect(this, &JsonRpcTcpClient::notificationReceived, &loop, &QEventLoop::quit);
        connect(this, &JsonRpcTcpClient::disconnected, &loop, &QEventLoop::quit);
        QTimer::singleShot(int(deadline.remainingTime()), &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}
