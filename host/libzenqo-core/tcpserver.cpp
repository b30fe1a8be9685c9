/*
 * Serves JSON-RPC clients over TCP, with each message framed as one newline-terminated line. Each
 * accepted socket gets a random UUID and a Client record in m_clients. The record holds the read
 * buffer, an idle timer, and the closing and dropped flags. onReadyRead feeds the buffer through
 * takeMessages and emits dataAvailable per line, while sendData appends the newline and writes.
 * terminateClientConnection and dropClient only mark the record, so records leave m_clients only
 * in onDisconnected or stopServer. Because emitted signals may close or remove a client, every
 * handler looks it up again by id instead of keeping an iterator.
 */
#include "tcpserver.h"
#include "hostlogging.h"
#include "jsonrpcserver.h"

#include <QTcpSocket>
#include <QTimer>

namespace {

// Milliseconds a closing socket keeps discarding input before disconnectFromHost is called.
const int closeLingerTime = 250;

}

TcpServer::TcpServer(const QHostAddress &address, quint16 port, QObject *parent)
    : TransportInterface(parent)
    , m_address(address)
    , m_port(port)
{
    // Nothing is accepted until startServer() makes m_server listen.
    connect(&m_server, &QTcpServer::newConnection, this, &TcpServer::onNewConnection);
}

TcpServer::~TcpServer()
{
    // Aborts every remaining client and emits clientDisconnected for each before the members go
    // away.
    stopServer();
}

QString TcpServer::name() const
{
    return QStringLiteral("TCP");
}

void TcpServer::sendData(const QUuid &clientId, const QByteArray &data)
{
    // A closing client still gets output, so a reply sent just before terminateClientConnection
    // still reaches it; a dropped one has an aborted socket and gets nothing.
    const auto it = m_clients.constFind(clientId);
    if (it == m_clients.constEnd() || it->dropped)
        return;
    QTcpSocket *socket = it->socket;
    // Only output the kernel will not take counts, so a large message to a
    // client that reads is not mistaken for a stuck client.
    if (socket->bytesToWrite() > 0)
        socket->flush();
    // flush() may close the socket on a write error, and then there is nothing left to write to.
    if (!socket->isOpen())
        return;
    // The check comes before the new write, so the queue can exceed the limit by up to one
    // message. For example, with the 4 MiB default, 5 MiB still queued after the flush drops the
    // client and discards this message.
    if (socket->bytesToWrite() > m_maxPendingOutput) {
        dropClient(clientId, QStringLiteral("it does not read: %1 bytes of output wait for it, more than the limit of %2")
                   .arg(socket->bytesToWrite()).arg(m_maxPendingOutput));
        return;
    }
    // The appended '\n' ends the message, matching the framing that onReadyRead applies to input.
    socket->write(data + '\n');
}

void TcpServer::terminateClientConnection(const QUuid &clientId)
{
    auto it = m_clients.find(clientId);
    // A second call for the same client is ignored, so only one pair of timers is ever started.
    if (it == m_clients.end() || it->closing)
        return;
    it->closing = true;
    // Buffered partial input is discarded and the idle timer stopped, so no late message is
    // emitted and no idle drop happens while closing.
    it->buffer.clear();
    it->idleTimer->stop();
    qCInfo(dcJsonRpc) << "Closing TCP connection of client" << clientId.toString();
    // Closing while the client still sends makes the kernel answer with a
    // reset, which can destroy the error reply before the client reads it.
    // So the socket lingers a moment, discarding input, before it closes.
    QTcpSocket *socket = it->socket;
    // Both timers use the socket as context, so they do not fire once the socket has been deleted,
    // for example after an early disconnect.
    QTimer::singleShot(closeLingerTime, socket, [socket] { socket->disconnectFromHost(); });
    // A client that does not read would keep the closing socket forever.
    QTimer::singleShot(closeLingerTime + m_closeTimeout, socket, [this, clientId] { onCloseTimeout(clientId); });
}

bool TcpServer::startServer()
{
    // With m_port 0 the system picks a free port, which serverPort() then reports.
    if (!m_server.listen(m_address, m_port)) {
        qCWarning(dcJsonRpc) << "Could not listen on" << m_address.toString() << m_port << ":" << m_server.errorString();
        return false;
    }
    qCInfo(dcJsonRpc) << "JSON-RPC TCP server listening on" << m_address.toString() << m_server.serverPort();
    return true;
}

void TcpServer::stopServer()
{
    // Closing stops accepting; sockets already accepted are not affected by this call and are
    // handled below.
    m_server.close();
    const QList<QUuid> clientIds = m_clients.keys();
    for (const QUuid &clientId : clientIds) {
        // Taking the record first means a queued onDisconnected for this client finds nothing and
        // does not report it a second time.
        QTcpSocket *socket = m_clients.take(clientId).socket;
        // This removes every connection from the socket to this object, including the lambdas, so
        // abort() triggers no handler here.
        socket->disconnect(this);
        socket->abort();
        // The idle timer is a child of the socket and is deleted along with it.
        socket->deleteLater();
        emit clientDisconnected(clientId);
    }
}

bool TcpServer::isListening() const
{
    return m_server.isListening();
}

quint16 TcpServer::serverPort() const
{
    return m_server.serverPort();
}

QString TcpServer::errorString() const
{
    return m_server.errorString();
}

qint64 TcpServer::maxPendingOutput() const
{
    return m_maxPendingOutput;
}

void TcpServer::setMaxPendingOutput(qint64 bytes)
{
    // Values below 1, including 0 and negatives, become 1.
    m_maxPendingOutput = qMax<qint64>(1, bytes);
}

int TcpServer::idleTimeout() const
{
    return m_idleTimeout;
}

void TcpServer::setIdleTimeout(int msec)
{
    // Values below 1 become 1; the loop also applies the new interval to the timers of existing
    // clients.
    m_idleTimeout = qMax(1, msec);
    for (const Client &client : std::as_const(m_clients))
        client.idleTimer->setInterval(m_idleTimeout);
}

int TcpServer::closeTimeout() const
{
    return m_closeTimeout;
}

void TcpServer::setCloseTimeout(int msec)
{
    // Zero is allowed: the close timeout then comes due at the same time as the linger delay ends.
    m_closeTimeout = qMax(0, msec);
}

int TcpServer::maxConnections() const
{
    return m_maxConnections;
}

void TcpServer::setMaxConnections(int count)
{
    // At least one connection is always allowed.
    m_maxConnections = qMax(1, count);
}

int TcpServer::connectionCount() const
{
    // Closing and dropped clients are counted until their disconnected signal has been handled, so
    // they still take up slots against maxConnections.
    return int(m_clients.count());
}

void TcpServer::onNewConnection()
{
    // Every pending connection is taken in one pass, since a single newConnection signal may stand
    // for several.
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        // With the default of 64, a 65th connection is aborted while 64 records exist, even if
        // some of them are closing or dropped.
        if (m_clients.count() >= m_maxConnections) {
            qCWarning(dcJsonRpc).noquote() << QStringLiteral("Refusing TCP connection from %1: already %2 connections, the limit")
                                              .arg(socket->peerAddress().toString()).arg(m_clients.count());
            socket->abort();
            socket->deleteLater();
            continue;
        }
        acceptClient(socket);
    }
}

void TcpServer::acceptClient(QTcpSocket *socket)
{
    // The id belongs to this transport only and is what all other methods and signals use for the
    // client.
    const QUuid clientId = QUuid::createUuid();
    Client client;
    client.socket = socket;
    // Parented to the socket, so the timer dies with it and needs no separate cleanup.
    client.idleTimer = new QTimer(socket);
    // Single shot: onReadyRead restarts it on each arrival while a partial line waits, and stops
    // it otherwise.
    client.idleTimer->setSingleShot(true);
    client.idleTimer->setInterval(m_idleTimeout);
    // The record exists before any signal is connected or clientConnected is emitted, so a handler
    // of clientConnected can already send to the client.
    m_clients.insert(clientId, client);
    connect(client.idleTimer, &QTimer::timeout, this, [this, clientId] { onIdleTimeout(clientId); });
    connect(socket, &QTcpSocket::readyRead, this, [this, clientId] { onReadyRead(clientId); });
    // Queued: flush() in sendData() can abort the socket on a write error, and
    // the client must not vanish under a caller that iterates over clients.
    connect(socket, &QTcpSocket::disconnected, this, [this, clientId] { onDisconnected(clientId); }, Qt::QueuedConnection);
    qCDebug(dcJsonRpc) << "TCP client connected from" << socket->peerAddress().toString() << clientId.toString();
    emit clientConnected(clientId);
}

void TcpServer::onReadyRead(const QUuid &clientId)
{
    auto it = m_clients.find(clientId);
    if (it == m_clients.end())
        return;
    // Input from a closing or dropped client is read and thrown away so it does not pile up in the
    // socket.
    if (it->closing || it->dropped) {
        it->socket->readAll();
        return;
    }
    it->buffer.append(it->socket->readAll());
    // After this, buffer holds only the unfinished tail after the last newline.
    const QList<QByteArray> messages = takeMessages(&*it);
    // start() restarts the timer, so the idle limit counts from the last bytes received, not from
    // the start of the message.
    if (it->buffer.isEmpty())
        it->idleTimer->stop();
    else
        it->idleTimer->start();
    QByteArray oversized;
    // A tail longer than JsonRpcServer::maxMessageSize with no newline is handed on whole and the
    // buffer reset; scanned goes back to 0 to match the empty buffer.
    if (it->buffer.size() > JsonRpcServer::maxMessageSize) {
        oversized = std::exchange(it->buffer, QByteArray());
        it->scanned = 0;
    }

    // Each emit may end in terminateClientConnection() or a disconnect, so
    // the client is looked up again before every message.
    for (const QByteArray &message : messages) {
        it = m_clients.find(clientId);
        if (it == m_clients.end() || it->closing || it->dropped)
            return;
        // Whitespace-only lines, such as a lone "\r", are skipped; other lines are emitted
        // untrimmed.
        if (!message.trimmed().isEmpty())
            emit dataAvailable(clientId, message);
    }
    it = m_clients.find(clientId);
    // The oversized tail is emitted after the complete lines, keeping the order in which the bytes
    // arrived.
    if (!oversized.isEmpty() && it != m_clients.end() && !it->closing && !it->dropped)
        emit dataAvailable(clientId, oversized);
}

// Only the bytes that arrived since the last call are searched, so a message
// that trickles in costs time in proportion to its length.
QList<QByteArray> TcpServer::takeMessages(Client *client)
{
    // Worked example: buffer "ab\ncd" with scanned 0 yields "ab" and leaves "cd" with scanned 2.
    // Then "\nx" arrives, so the search starts at 2, yields "cd", and leaves "x" with scanned 1.
    QList<QByteArray> messages;
    qsizetype start = 0;
    qsizetype newline;
    // qMax skips bytes already known to hold no newline, but never searches before the current
    // line start.
    while ((newline = client->buffer.indexOf('\n', qMax(start, client->scanned))) >= 0) {
        messages.append(client->buffer.mid(start, newline - start));
        start = newline + 1;
    }
    // The whole remainder has now been searched, so scanned equals its size.
    client->buffer.remove(0, start);
    client->scanned = client->buffer.size();
    return messages;
}

void TcpServer::onDisconnected(const QUuid &clientId)
{
    // Queued delivery means stopServer may already have removed the record, in which case nothing
    // is reported here.
    auto it = m_clients.find(clientId);
    if (it == m_clients.end())
        return;
    it->socket->deleteLater();
    // Apart from stopServer, this is the only place a record leaves m_clients.
    m_clients.erase(it);
    qCDebug(dcJsonRpc) << "TCP client disconnected" << clientId.toString();
    emit clientDisconnected(clientId);
}

void TcpServer::onIdleTimeout(const QUuid &clientId)
{
    const auto it = m_clients.constFind(clientId);
    // A closing client is never dropped for idleness, since its partial input was already
    // discarded.
    if (it == m_clients.constEnd() || it->closing)
        return;
    dropClient(clientId, QStringLiteral("it sent %1 bytes of a message and then nothing for %2 ms")
               .arg(it->buffer.size()).arg(m_idleTimeout));
}

void TcpServer::onCloseTimeout(const QUuid &clientId)
{
    const auto it = m_clients.constFind(clientId);
    // If the client disconnected within the time, its record is gone and nothing happens.
    if (it == m_clients.constEnd())
        return;
    dropClient(clientId, QStringLiteral("it did not take its last %1 bytes within %2 ms of closing")
               .arg(it->socket->bytesToWrite()).arg(m_closeTimeout));
}

void TcpServer::dropClient(const QUuid &clientId, const QString &reason)
{
    auto it = m_clients.find(clientId);
    // Repeated drops are ignored, so only the first reason is logged.
    if (it == m_clients.end() || it->dropped)
        return;
    qCWarning(dcJsonRpc).noquote() << "Dropping TCP client" << clientId.toString() << "because" << reason;
    // The record stays until the disconnected signal is handled; the flag makes sendData and
    // onReadyRead ignore the client meanwhile.
    it->dropped = true;
    it->buffer.clear();
    it->idleTimer->stop();
    // abort() discards unsent output and closes at once, unlike the disconnectFromHost used when
    // closing.
    it->socket->abort();
}
