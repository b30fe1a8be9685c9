/*
 * Serves a loopback HTTP endpoint that accepts mail as multipart form data and spools it to disk.
 * Each accepted socket becomes an HttpConnection. Its requests pass the checks in handleRequest(),
 * then acceptMessage() parses the body into a MailMessage and stores it. The failure status, the
 * stall switch and the connection limits are test settings, read on every request or connection.
 * Every refusal is a JSON object with one message field.
 */
#include "mailapiserver.h"
#include "httpconnection.h"
#include "mailapilogging.h"
#include "mailmessage.h"
#include "multipartparser.h"

#include <QDateTime>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTcpSocket>

MailApiServer::MailApiServer(const QString &domain, const QString &credential, const QString &spoolDirectory, QObject *parent) :
    QObject(parent),
    m_domain(domain),
    m_credential(credential.toUtf8()),
    m_spool(spoolDirectory)
{
    connect(&m_server, &QTcpServer::newConnection, this, &MailApiServer::onNewConnection);
}

bool MailApiServer::listen(quint16 port)
{
    m_errorString.clear();
    // The spool is prepared before listening, so a server whose spool failed never accepts
    // requests.
    if (!m_spool.prepare(&m_errorString))
        return false;
    // Binds to the loopback address only; port 0 lets the system pick a port, which port() then
    // reports.
    if (!m_server.listen(QHostAddress::LocalHost, port)) {
        m_errorString = QStringLiteral("Cannot listen on 127.0.0.1:%1: %2").arg(port).arg(m_server.errorString());
        return false;
    }
    qCInfo(dcMailApi) << "Mail API listening on" << messagesUrl().toString() << "spool" << m_spool.directory();
    return true;
}

void MailApiServer::close()
{
    m_server.close();
}

bool MailApiServer::isListening() const
{
    return m_server.isListening();
}

quint16 MailApiServer::port() const
{
    return m_server.serverPort();
}

QString MailApiServer::errorString() const
{
    return m_errorString;
}

QUrl MailApiServer::baseUrl() const
{
    // Built from the port actually bound, so it is only meaningful while the server is listening.
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port()));
}

QUrl MailApiServer::messagesUrl() const
{
    QUrl url = baseUrl();
    url.setPath(QStringLiteral("/v3/%1/messages").arg(m_domain));
    return url;
}

QString MailApiServer::domain() const
{
    return m_domain;
}

QString MailApiServer::spoolDirectory() const
{
    return m_spool.directory();
}

void MailApiServer::setFailureStatus(int status)
{
    // Only 4xx and 5xx are taken; anything else, such as 200, turns the simulated failure off.
    m_failureStatus = (status >= 400 && status <= 599) ? status : 0;
}

int MailApiServer::failureStatus() const
{
    return m_failureStatus;
}

void MailApiServer::setStalled(bool stalled)
{
    m_stalled = stalled;
}

bool MailApiServer::isStalled() const
{
    return m_stalled;
}

void MailApiServer::setIdleTimeout(int msec)
{
    m_idleTimeout = qMax(1, msec);
}

int MailApiServer::idleTimeout() const
{
    return m_idleTimeout;
}

void MailApiServer::setCloseTimeout(int msec)
{
    // 0 is allowed and aborts a lingering close on the next event loop turn.
    m_closeTimeout = qMax(0, msec);
}

int MailApiServer::closeTimeout() const
{
    return m_closeTimeout;
}

void MailApiServer::setMaxConnections(int count)
{
    m_maxConnections = qMax(1, count);
}

int MailApiServer::maxConnections() const
{
    return m_maxConnections;
}

int MailApiServer::connectionCount() const
{
    return m_connectionCount;
}

void MailApiServer::onNewConnection()
{
    // Drains every pending connection, since one newConnection signal can stand for several.
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        // Over the limit, the socket is aborted at once, without any HTTP response.
        if (m_connectionCount >= m_maxConnections) {
            qCWarning(dcMailApi).noquote() << QStringLiteral("Refusing a connection: already %1 connections, the limit")
                                              .arg(m_connectionCount);
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // Each connection copies the limits current at accept time; later setters affect only new
        // connections.
        auto connection = new HttpConnection(socket, {maximumBodySize, m_idleTimeout, m_closeTimeout}, this);
        ++m_connectionCount;
        // The count falls when the connection deletes itself after the peer disconnects.
        connect(connection, &QObject::destroyed, this, [this] { --m_connectionCount; });
        connect(connection, &HttpConnection::requestReceived, this, [this, connection](const HttpRequest &request) {
            handleRequest(connection, request);
        });
    }
}

void MailApiServer::handleRequest(HttpConnection *connection, const HttpRequest &request)
{
    const QString path = QString::fromUtf8(request.path());
    // Emitted for every request, including ones that are then stalled, failed or refused.
    emit requestReceived(QString::fromLatin1(request.method), path);
    qCDebug(dcMailApi) << "Request" << request.method << path << request.body.size() << "bytes";

    // A stalled request is never answered, so its connection holds it and hands out no further
    // requests.
    if (m_stalled) {
        qCInfo(dcMailApi) << "Stalling" << request.method << path;
        return;
    }
    // The failure status is checked before routing, so even unknown paths get that status.
    if (m_failureStatus != 0) {
        qCInfo(dcMailApi) << "Failing" << request.method << path << "with" << m_failureStatus;
        respondJson(connection, m_failureStatus, QStringLiteral("Simulated failure"));
        return;
    }

    const QStringList segments = path.split(QLatin1Char('/'));
    // "/v3/example.org/messages" splits into four segments, the first of them empty; a trailing
    // slash adds a fifth segment and fails the check.
    const bool isMessagesPath = segments.count() == 4 && segments.at(0).isEmpty() && segments.at(1) == QLatin1String("v3")
            && !segments.at(2).isEmpty() && segments.at(3) == QLatin1String("messages");
    if (!isMessagesPath) {
        respondJson(connection, 404, QStringLiteral("Not found"));
        return;
    }
    if (segments.at(2) != m_domain) {
        respondJson(connection, 404, QStringLiteral("Domain not found: %1").arg(segments.at(2)));
        return;
    }
    // The method is checked after the path, so a GET on the messages path gets 405 rather than
    // 404.
    if (request.method != "POST") {
        respondJson(connection, 405, QStringLiteral("Method not allowed"), {{"Allow", "POST"}});
        return;
    }
    if (!isAuthorized(request)) {
        qCInfo(dcMailApi) << "Refusing a request without the credential";
        respondJson(connection, 401, QStringLiteral("Invalid private key"), {{"WWW-Authenticate", "Basic realm=\"MG API\""}});
        return;
    }
    acceptMessage(connection, request);
}

void MailApiServer::acceptMessage(HttpConnection *connection, const HttpRequest &request)
{
    QString errorMessage;
    // An empty boundary counts as a malformed message, like a failed parse or conversion, and all
    // of these are answered 400.
    const QByteArray boundary = MultipartParser::boundary(request.header("Content-Type"), &errorMessage);
    QList<MultipartParser::Part> parts;
    MailMessage message;
    if (boundary.isEmpty() || !MultipartParser::parse(request.body, boundary, &parts, &errorMessage)
            || !MailMessage::fromParts(parts, &message, &errorMessage)) {
        qCInfo(dcMailApi) << "Refusing a malformed message:" << errorMessage;
        respondJson(connection, 400, errorMessage);
        return;
    }

    const QByteArray messageId = nextMessageId();
    const QString directory = m_spool.store(message, messageId, &errorMessage);
    // An empty directory from store() means the store failed; the client gets a generic 500.
    if (directory.isEmpty()) {
        qCWarning(dcMailApi) << "Cannot spool a message:" << errorMessage;
        respondJson(connection, 500, QStringLiteral("The message could not be stored"));
        return;
    }
    qCInfo(dcMailApi) << "Spooled message" << messageId << "to" << message.to.count() << "recipients with"
                      << message.attachments.count() << "attachments in" << directory;

    const QJsonObject answer{{QStringLiteral("id"), QString::fromUtf8(messageId)},
                             {QStringLiteral("message"), QStringLiteral("Queued. Thank you.")}};
    // The answer is sent before messageSpooled is emitted, so listeners see the message only after
    // the 200 is queued on the socket.
    connection->respond(200, "application/json", QJsonDocument(answer).toJson(QJsonDocument::Compact));
    emit messageSpooled(directory);
}

bool MailApiServer::isAuthorized(const HttpRequest &request) const
{
    const QByteArray authorization = request.header("Authorization");
    const int space = authorization.indexOf(' ');
    // The scheme is compared without case; an empty credential refuses every request.
    if (space < 0 || authorization.left(space).compare("Basic", Qt::CaseInsensitive) != 0 || m_credential.isEmpty())
        return false;
    // Strict decoding: any invalid base64 character rejects the header instead of being skipped.
    const auto decoded = QByteArray::fromBase64Encoding(authorization.mid(space + 1).trimmed(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    return decoded.decodingStatus == QByteArray::Base64DecodingStatus::Ok && decoded.decoded == m_credential;
}

QByteArray MailApiServer::nextMessageId()
{
    // The random part keeps ids unique across restarts within one second.
    const QByteArray stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMddhhmmss")).toLatin1();
    // A generated 0xabc becomes "00000abc", so the part always has eight hex digits.
    const QByteArray random = QByteArray::number(QRandomGenerator::global()->generate(), 16).rightJustified(8, '0');
    return '<' + stamp + '.' + QByteArray::number(++m_messageCounter) + '.' + random + '@' + m_domain.toUtf8() + '>';
}

void MailApiServer::respondJson(HttpConnection *connection, int status, const QString &message,
                                const QList<QPair<QByteArray, QByteArray>> &extraHeaders)
{
    // Every error answer has this shape: a JSON object with one message field.
    const QJsonObject body{{QStringLiteral("message"), message}};
    connection->respond(status, "application/json", QJsonDocument(body).toJson(QJsonDocument::Compact), extraHeaders);
}
