#ifndef TCPSERVER_H
#define TCPSERVER_H

#include "transportinterface.h"

#include <QHash>
#include <QHostAddress>
#include <QTcpServer>

class QTcpSocket;

// JSON-RPC over TCP: one JSON object per line. It listens on the loopback
// address unless told otherwise. A line that grows past maxMessageSize
// without ending is handed on as it stands, so the server can refuse it and
// close the connection instead of buffering without bound.
class TcpServer : public TransportInterface
{
    Q_OBJECT
public:
    explicit TcpServer(const QHostAddress &address = QHostAddress::LocalHost, quint16 port = 0,
                       QObject *parent = nullptr);
    ~TcpServer() override;

    QString name() const override;
    void sendData(const QUuid &clientId, const QByteArray &data) override;
    void terminateClientConnection(const QUuid &clientId) override;

    bool startServer();
    void stopServer();
    bool isListening() const;
    // The bound port, also when 0 (any free port) was asked for.
    quint16 serverPort() const;
    QString errorString() const;

private:
    struct Client {
        QTcpSocket *socket = nullptr;
        QByteArray buffer;
        bool closing = false;
    };

    void onNewConnection();
    void onReadyRead(const QUuid &clientId);
    void onDisconnected(const QUuid &clientId);

    QHostAddress m_address;
    quint16 m_port;
    QTcpServer m_server;
    QHash<QUuid, Client> m_clients;
};

#endif // TCPSERVER_H
