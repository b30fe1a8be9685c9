#ifndef MAILAPISERVER_H
#define MAILAPISERVER_H

#include "mailspool.h"

#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QUrl>

class HttpConnection;
struct HttpRequest;

// The stand-in mail API: an HTTP/1.1 server on 127.0.0.1 that accepts
// POST /v3/<domain>/messages with a multipart/form-data body and the Basic
// credential it was given, and spools every accepted mail (see MailSpool).
// Tests run it in-process:
//
//     MailApiServer server(QStringLiteral("reports.example"), QStringLiteral("api:key"), spoolDir.path());
//     QVERIFY2(server.listen(), qPrintable(server.errorString()));   // port 0: any free port
//     request.setUrl(server.messagesUrl());
//
// Answers: 200 {"id":"<...@domain>","message":"Queued. Thank you."}; 401 without
// the credential; 400 for a malformed body or missing fields; 404 for any other
// path; 405 for another method on the messages path; 411, 413 (bodies over
// maximumBodySize) and 400 for broken HTTP framing, after which the connection
// is closed; 500 when the spool cannot be written.
//
// Like a real server it holds each connection to deadlines (see
// HttpConnection) and closes a connection beyond maxConnections() at once,
// with a warning. A stalled request is not cut short by them.
//
// Fault switches: setFailureStatus() answers every request with that status
// and spools nothing; setStalled() leaves every request unanswered (the
// connection stays open until the client gives up).
class MailApiServer : public QObject
{
    Q_OBJECT
public:
    static constexpr qint64 maximumBodySize = 32 * 1024 * 1024;
    static constexpr int defaultIdleTimeout = 60000;
    static constexpr int defaultCloseTimeout = 5000;
    static constexpr int defaultMaxConnections = 64;

    // credential: "user:key" as carried by the Authorization header.
    MailApiServer(const QString &domain, const QString &credential, const QString &spoolDirectory, QObject *parent = nullptr);

    // Listens on 127.0.0.1; port 0 picks a free one. Also creates the spool
    // directory. False, with errorString(), when the port is taken or the spool
    // cannot be created.
    bool listen(quint16 port = 0);
    void close();
    bool isListening() const;
    quint16 port() const;
    QString errorString() const;

    // "http://127.0.0.1:<port>" and that followed by "/v3/<domain>/messages".
    QUrl baseUrl() const;
    QUrl messagesUrl() const;
    QString domain() const;
    QString spoolDirectory() const;

    // 0 (the default) answers normally; any status from 400 to 599 makes every
    // request get that status.
    void setFailureStatus(int status);
    int failureStatus() const;
    void setStalled(bool stalled);
    bool isStalled() const;

    // Apply to connections accepted afterwards.
    void setIdleTimeout(int msec);
    int idleTimeout() const;
    void setCloseTimeout(int msec);
    int closeTimeout() const;
    void setMaxConnections(int count);
    int maxConnections() const;
    int connectionCount() const;

signals:
    // Every complete request, before it is answered (or stalled).
    void requestReceived(const QString &method, const QString &path);
    // An accepted mail; directory is its spool directory.
    void messageSpooled(const QString &directory);

private:
    void onNewConnection();
    void handleRequest(HttpConnection *connection, const HttpRequest &request);
    void acceptMessage(HttpConnection *connection, const HttpRequest &request);
    bool isAuthorized(const HttpRequest &request) const;
    QByteArray nextMessageId();
    static void respondJson(HttpConnection *connection, int status, const QString &message,
                            const QList<QPair<QByteArray, QByteArray>> &extraHeaders = {});

    QTcpServer m_server;
    QString m_domain;
    QByteArray m_credential;
    MailSpool m_spool;
    QString m_errorString;
    int m_failureStatus = 0;
    bool m_stalled = false;
    int m_messageCounter = 0;
    int m_idleTimeout = defaultIdleTimeout;
    int m_closeTimeout = defaultCloseTimeout;
    int m_maxConnections = defaultMaxConnections;
    int m_connectionCount = 0;
};

#endif // MAILAPISERVER_H
