#include "tcpserver.h"
#include "hostlogging.h"
#include "jsonrpcserver.h"

#include <QTcpSocket>
#include <QTimer>

namespace {

const int closeLingerTime = 250;

}

TcpServer::TcpServer(const QHostAddress &address, quint16 port, QObject *parent)
    : TransportInterface(parent)
    , m_address(address)
    , m_port(port)
{
    connect(&m_server, &QTcpServer::newConnection, this, &TcpServer::onNewConnection);
}

TcpServer::~TcpServer()
{
    stopServer();
}

QString TcpServer::name() const
{
    return QStringLiteral("TCP");
}

void TcpServer::sendData(const QUuid &clientId, const QByteArray &data)
{
    const auto it = m_clients.constFind(clientId);
    if (it == m_clients.constEnd())
        return;
    it->socket->write(data + '\n');
}

void TcpServer::terminateClientConnection(const QUuid &clientId)
{
    auto it = m_clients.find(clientId);
    if (it == m_clients.end() || it->closing)
        return;
    it->closing = true;
    it->buffer.clear();
    qCInfo(dcJsonRpc) << "Closing TCP connection of client" << clientId.toString();
    // Closing while the client still sends makes the kernel answer with a
    // reset, which can destroy the error reply before the client reads it.
    // So the socket lingers a moment, discarding input, before it closes.
    QTcpSocket *socket = it->socket;
    QTimer::singleShot(closeLingerTime, socket, [socket] { socket->disconnectFromHost(); });
}

bool TcpServer::startServer()
{
    if (!m_server.listen(m_address, m_port)) {
        qCWarning(dcJsonRpc) << "Could not listen on" << m_address.toString() << m_port << ":" << m_server.errorString();
        return false;
    }
    qCInfo(dcJsonRpc) << "JSON-RPC TCP server listening on" << m_address.toString() << m_server.serverPort();
    return true;
}

void TcpServer::stopServer()
{
    m_server.close();
    const QList<QUuid> clientIds = m_clients.keys();
    for (const QUuid &clientId : clientIds) {
        QTcpSocket *socket = m_clients.take(clientId).socket;
        socket->disconnect(this);
        socket->abort();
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

void TcpServer::onNewConnection()
{
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        const QUuid clientId = QUuid::createUuid();
        Client client;
        client.socket = socket;
        m_clients.insert(clientId, client);
        connect(socket, &QTcpSocket::readyRead, this, [this, clientId] { onReadyRead(clientId); });
        connect(socket, &QTcpSocket::disconnected, this, [this, clientId] { onDisconnected(clientId); });
        qCDebug(dcJsonRpc) << "TCP client connected from" << socket->peerAddress().toString() << clientId.toString();
        emit clientConnected(clientId);
    }
}

void TcpServer::onReadyRead(const QUuid &clientId)
{
    auto it = m_clients.find(clientId);
    if (it == m_clients.end())
        return;
    if (it->closing) {
        it->socket->readAll();
        return;
    }
    it->buffer.append(it->socket->readAll());

    // Each emit may end in terminateClientConnection() or a disconnect, so
    // the client is looked up again after every message.
    while (true) {
        it = m_clients.find(clientId);
        if (it == m_clients.end() || it->closing)
            return;
        const qsizetype newline = it->buffer.indexOf('\n');
        if (newline < 0)
            break;
        const QByteArray message = it->buffer.left(newline);
        it->buffer.remove(0, newline + 1);
        if (!message.trimmed().isEmpty())
            emit dataAvailable(clientId, message);
    }
    if (it->buffer.size() > JsonRpcServer::maxMessageSize) {
        const QByteArray oversized = it->buffer;
        it->buffer.clear();
        emit dataAvailable(clientId, oversized);
    }
}

void TcpServer::onDisconnected(const QUuid &clientId)
{
    auto it = m_clients.find(clientId);
    if (it == m_clients.end())
        return;
    it->socket->deleteLater();
    m_clients.erase(it);
    qCDebug(dcJsonRpc) << "TCP client disconnected" << clientId.toString();
    emit clientDisconnected(clientId);
}
