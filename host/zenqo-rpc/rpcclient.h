#ifndef RPCCLIENT_H
#define RPCCLIENT_H

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QTcpSocket>

// One JSON-RPC connection to zenqod over TCP: requests out, and the server's
// newline-framed JSON objects in, told apart as replies and notifications.
class RpcClient : public QObject
{
    Q_OBJECT
public:
    explicit RpcClient(QObject *parent = nullptr);
    ~RpcClient() override;

    void connectToServer(quint16 port);
    // Returns the id that the reply will carry.
    int call(const QString &method, const QJsonObject &params);

signals:
    void connected();
    void replyReceived(int id, const QJsonObject &reply);
    void notificationReceived(const QJsonObject &notification);
    // The connection is unusable from here on; emitted once.
    void failed(const QString &error);

private:
    void onConnected();
    void onReadyRead();
    void onErrorOccurred(QAbstractSocket::SocketError error);
    void onDisconnected();
    void handleMessage(const QByteArray &line);
    void fail(const QString &error);

    QTcpSocket m_socket;
    QByteArray m_buffer;
    quint16 m_port = 0;
    int m_nextId = 1;
    bool m_connected = false;
    bool m_failed = false;
};

#endif // RPCCLIENT_H
