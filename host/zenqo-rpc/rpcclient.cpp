/*
 * Keeps one TCP connection to zenqod on the local host. call() writes each request as one compact
 * JSON line with a fresh id. Incoming bytes collect in a buffer and are cut at newlines. Each line
 * is parsed and emitted either as a notification or as a reply for its id. Every error path,
 * whether socket error, server close or a malformed line, ends in fail(). fail() emits failed at
 * most once and stops any further line handling.
 */
#include "rpcclient.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonParseError>

RpcClient::RpcClient(QObject *parent)
    : QObject(parent)
{
    connect(&m_socket, &QTcpSocket::connected, this, &RpcClient::onConnected);
    connect(&m_socket, &QTcpSocket::readyRead, this, &RpcClient::onReadyRead);
    connect(&m_socket, &QTcpSocket::errorOccurred, this, &RpcClient::onErrorOccurred);
    connect(&m_socket, &QTcpSocket::disconnected, this, &RpcClient::onDisconnected);
}

RpcClient::~RpcClient()
{
    // The socket closes as it is destroyed; that is no failure to report.
    m_socket.disconnect(this);
}

void RpcClient::connectToServer(quint16 port)
{
    m_port = port;
    // Only the IPv4 loopback address is dialled; the port is kept for the error messages.
    m_socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
}

int RpcClient::call(const QString &method, const QJsonObject &params)
{
    // Ids count up from 1, one per request, so a reply can be matched to its request by comparing
    // ids.
    const int id = m_nextId++;
    QJsonObject request;
    request.insert(QStringLiteral("id"), id);
    request.insert(QStringLiteral("method"), method);
    request.insert(QStringLiteral("params"), params);
    // The trailing newline is the message frame, and the compact form keeps the request free of
    // inner newlines.
    m_socket.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
    return id;
}

void RpcClient::onConnected()
{
    m_connected = true;
    emit connected();
}

void RpcClient::onReadyRead()
{
    // onDisconnected calls this directly, and by then there may be no new bytes to read.
    if (m_socket.bytesAvailable() > 0)
        m_buffer.append(m_socket.readAll());
    qsizetype newline;
    // A line that fails stops the loop, and the rest of the buffer stays unread. A partial line
    // such as `{"id":1` stays buffered until its newline arrives.
    while (!m_failed && (newline = m_buffer.indexOf('\n')) >= 0) {
        const QByteArray line = m_buffer.left(newline);
        // Removes the line together with its newline, so the next search starts at the next
        // message.
        m_buffer.remove(0, newline + 1);
        if (!line.trimmed().isEmpty())
            handleMessage(line);
    }
}

void RpcClient::onErrorOccurred(QAbstractSocket::SocketError error)
{
    // A normal close from the server takes the same path as the disconnected signal.
    if (error == QAbstractSocket::RemoteHostClosedError) {
        onDisconnected();
        return;
    }
    // Once connected, any other socket error means the open connection broke, not that it was
    // never made.
    if (m_connected) {
        fail(QStringLiteral("lost the connection to zenqod: %1").arg(m_socket.errorString()));
        return;
    }
    // Most often zenqod listens on another port than the one asked.
    const QString hint = error == QAbstractSocket::ConnectionRefusedError
            ? QStringLiteral(" (is zenqod running, and on this port? Give its port with --port N or the environment "
                             "variable ZENQO_RPC_PORT=N, as run.sh prints it)")
            : QString();
    fail(QStringLiteral("cannot connect to zenqod at 127.0.0.1:%1: %2%3").arg(m_port).arg(m_socket.errorString(), hint));
}

void RpcClient::onDisconnected()
{
    // Whatever the server wrote before closing still counts.
    onReadyRead();
    // Any buffered complete lines have been handled first, so replies sent just before the close
    // are still emitted.
    fail(QStringLiteral("zenqod at 127.0.0.1:%1 closed the connection").arg(m_port));
}

void RpcClient::handleMessage(const QByteArray &line)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(line, &error);
    // A parse error and a valid JSON array or scalar are both rejected. The message quotes at most
    // the first 200 bytes of the line.
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        fail(QStringLiteral("the server at 127.0.0.1:%1 sent something that is not a JSON object: %2")
             .arg(m_port).arg(QString::fromUtf8(line.left(200))));
        return;
    }
    const QJsonObject message = document.object();
    // A message with a "notification" key is a notification whatever else it holds, and it is
    // never matched to a request id.
    if (message.contains(QStringLiteral("notification"))) {
        emit notificationReceived(message);
        return;
    }
    const QJsonValue id = message.value(QStringLiteral("id"));
    // A reply whose id is missing or not a number cannot be matched to any call, so the whole
    // connection is treated as failed.
    if (!id.isDouble()) {
        // Without an id the server could not even read which request it answers.
        fail(QStringLiteral("zenqod refused a request: %1").arg(message.value(QStringLiteral("error")).toString()));
        return;
    }
    emit replyReceived(id.toInt(), message);
}

void RpcClient::fail(const QString &error)
{
    // One server close can arrive both as an error and as a disconnect. Only the first fail()
    // emits; later calls are ignored.
    if (m_failed)
        return;
    m_failed = true;
    emit failed(error);
}
