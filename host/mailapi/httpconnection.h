#ifndef HTTPCONNECTION_H
#define HTTPCONNECTION_H

#include "httprequest.h"
#include "httprequestparser.h"

#include <QObject>
#include <QTimer>

class QTcpSocket;

// One accepted HTTP/1.x connection. It hands out complete requests one at a
// time, in order: after requestReceived() the receiver answers with respond(),
// at once or later, and only then is the next pipelined request handed out. A
// request that is never answered holds the connection (that is how a stalled
// server is simulated). Malformed requests are answered here and the
// connection is closed. The object deletes itself when the peer goes away.
//
// Like a real server it does not wait for a client without end: while it
// waits for a request (not while a request waits for its answer), a client
// that sends nothing for idleTimeout is answered 408 if it sent part of a
// request and closed either way; a connection that is closing and whose
// client does not take the last response within closeTimeout is aborted.
class HttpConnection : public QObject
{
    Q_OBJECT
public:
    using Headers = QList<QPair<QByteArray, QByteArray>>;

    struct Limits {
        qint64 maximumBodySize = 0;
        int idleTimeout = 0;
        int closeTimeout = 0;
    };

    HttpConnection(QTcpSocket *socket, const Limits &limits, QObject *parent = nullptr);

    void respond(int status, const QByteArray &contentType, const QByteArray &body, const Headers &extraHeaders = Headers());

    static QByteArray reasonPhrase(int status);

signals:
    void requestReceived(const HttpRequest &request);

private:
    void onReadyRead();
    void onIdleTimeout();
    void processBuffered();
    void closeConnection();
    void writeResponse(int status, const QByteArray &contentType, const QByteArray &body, const Headers &extraHeaders,
                       bool keepAlive);

    QTcpSocket *m_socket = nullptr;
    HttpRequestParser m_parser;
    QTimer m_idleTimer;
    int m_closeTimeout;
    bool m_awaitingResponse = false;
    bool m_processing = false;
    bool m_closing = false;
    bool m_keepAlive = true;
    bool m_headRequest = false;
};

#endif // HTTPCONNECTION_H
