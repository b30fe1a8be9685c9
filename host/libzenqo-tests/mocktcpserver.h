#ifndef MOCKTCPSERVER_H
#define MOCKTCPSERVER_H

#include "transportinterface.h"

#include <QSet>

namespace zenqoserver {

// An in-process transport for tests: injectData() plays a client's message,
// and every message the server sends comes out of outgoingData().
class MockTcpServer : public TransportInterface
{
    Q_OBJECT
public:
    explicit MockTcpServer(QObject *parent = nullptr);

    QString name() const override;
    void sendData(const QUuid &clientId, const QByteArray &data) override;
    void terminateClientConnection(const QUuid &clientId) override;

    // Connects the client first if it is not connected.
    void injectData(const QUuid &clientId, const QByteArray &data);
    void connectClient(const QUuid &clientId);
    void disconnectClient(const QUuid &clientId);
    bool isConnected(const QUuid &clientId) const;

signals:
    void outgoingData(const QUuid &clientId, const QByteArray &data);
    // The server closed the client's connection.
    void connectionTerminated(const QUuid &clientId);

private:
    QSet<QUuid> m_clients;
};

}

#endif // MOCKTCPSERVER_H
