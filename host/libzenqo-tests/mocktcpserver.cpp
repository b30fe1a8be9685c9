/*
 * Keeps the set of connected client ids and turns transport calls into signals. sendData reaches
 * outgoingData only for a connected client, terminateClientConnection disconnects and then reports
 * connectionTerminated, and injectData connects an unknown client before emitting dataAvailable.
 */
#include "mocktcpserver.h"

namespace zenqoserver {

MockTcpServer::MockTcpServer(QObject *parent)
    : TransportInterface(parent)
{
}

QString MockTcpServer::name() const
{
    return QStringLiteral("Mock");
}

void MockTcpServer::sendData(const QUuid &clientId, const QByteArray &data)
{
    if (m_clients.contains(clientId))
        emit outgoingData(clientId, data);
}

void MockTcpServer::terminateClientConnection(const QUuid &clientId)
{
    if (!m_clients.contains(clientId))
        return;
    // clientDisconnected is emitted before connectionTerminated.
    disconnectClient(clientId);
    emit connectionTerminated(clientId);
}

void MockTcpServer::injectData(const QUuid &clientId, const QByteArray &data)
{
    connectClient(clientId);
    emit dataAvailable(clientId, data);
}

void MockTcpServer::connectClient(const QUuid &clientId)
{
    // Connecting an already connected client emits nothing.
    if (m_clients.contains(clientId))
        return;
    m_clients.insert(clientId);
    emit clientConnected(clientId);
}

void MockTcpServer::disconnectClient(const QUuid &clientId)
{
    // QSet::remove returns false for an unknown id, so nothing is emitted then.
    if (m_clients.remove(clientId))
        emit clientDisconnected(clientId);
}

bool MockTcpServer::isConnected(const QUuid &clientId) const
{
    return m_clients.contains(clientId);
}

}
