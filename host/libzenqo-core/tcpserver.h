#ifndef TCPSERVER_H
#define TCPSERVER_H

#include "transportinterface.h"

#include <QHash>
#include <QHostAddress>
#include <QTcpServer>

class QTcpSocket;
class QTimer;

// JSON-RPC over TCP: one JSON object per line. It listens on the loopback
// address unless told otherwise. A line that grows past maxMessageSize
// without ending is handed on as it stands, so the server can refuse it and
// close the connection instead of buffering without bound.
//
// One client must not starve the others, so each connection is held to
// limits (setters below, for tests that want small ones):
// - output waiting for a client that does not read is bounded: a message for
//   a client whose earlier output still waits beyond maxPendingOutput() is not
//   written, and the client is dropped;
// - a client that sent part of a message and then nothing for idleTimeout()
//   is dropped; a client without a partial message may stay idle (it may just
//   be waiting for notifications);
// - a connection being closed that has not taken its last output within
//   closeTimeout() is aborted;
// - a connection beyond maxConnections() is closed at once.
// Every drop and refusal is logged as a warning.
class TcpServer : public TransportInterface
{
    Q_OBJECT
public:
    static constexpr qint64 defaultMaxPendingOutput = 4 * 1024 * 1024;
    static constexpr int defaultIdleTimeout = 60000;
    static constexpr int defaultCloseTimeout = 5000;
    static constexpr int defaultMaxConnections = 64;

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

    qint64 maxPendingOutput() const;
    void setMaxPendingOutput(qint64 bytes);
    int idleTimeout() const;
    void setIdleTimeout(int msec);
    int closeTimeout() const;
    void setCloseTimeout(int msec);
    int maxConnections() const;
    void setMaxConnections(int count);
    int connectionCount() const;

private:
    struct Client {
        QTcpSocket *socket = nullptr;
        // Runs while a partial message waits for its end.
        QTimer *idleTimer = nullptr;
        QByteArray buffer;
        // Bytes at the start of buffer already searched for a newline.
        qsizetype scanned = 0;
        bool closing = false;
        bool dropped = false;
    };

    void onNewConnection();
    void onReadyRead(const QUuid &clientId);
    void onDisconnected(const QUuid &clientId);
    void onIdleTimeout(const QUuid &clientId);
    void onCloseTimeout(const QUuid &clientId);

    void acceptClient(QTcpSocket *socket);
    QList<QByteArray> takeMessages(Client *client);
    void dropClient(const QUuid &clientId, const QString &reason);

    QHostAddress m_address;
    quint16 m_port;
    QTcpServer m_server;
    QHash<QUuid, Client> m_clients;
    qint64 m_maxPendingOutput = defaultMaxPendingOutput;
    int m_idleTimeout = defaultIdleTimeout;
    int m_closeTimeout = defaultCloseTimeout;
    int m_maxConnections = defaultMaxConnections;
};

#endif // TCPSERVER_H
