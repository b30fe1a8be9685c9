#ifndef TRANSPORTINTERFACE_H
#define TRANSPORTINTERFACE_H

#include <QByteArray>
#include <QObject>
#include <QUuid>

// A way for JSON-RPC clients to reach the server. A transport delivers whole
// messages (one JSON text each) and knows its clients by a UUID of its own.
class TransportInterface : public QObject
{
    Q_OBJECT
public:
    explicit TransportInterface(QObject *parent = nullptr);

    virtual QString name() const = 0;
    virtual void sendData(const QUuid &clientId, const QByteArray &data) = 0;
    // Closes the client's connection after what was already sent to it.
    virtual void terminateClientConnection(const QUuid &clientId) = 0;

signals:
    void clientConnected(const QUuid &clientId);
    void clientDisconnected(const QUuid &clientId);
    void dataAvailable(const QUuid &clientId, const QByteArray &data);
};

#endif // TRANSPORTINTERFACE_H
