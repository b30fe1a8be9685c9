/*
 * Joins a socket, a request parser and an idle timer. Bytes are appended to the parser,
 * processBuffered() hands out one complete request per requestReceived, and respond() writes the
 * answer and queues the next round. m_awaitingResponse stops parsing until an answer comes,
 * m_processing guards the loop against reentry when the answer is given inside the signal,
 * m_closing ends all work, and m_headRequest strips the body from a HEAD answer.
 */
#include "httpconnection.h"
#include "mailapilogging.h"

#include <QTcpSocket>
#include <QTimer>

HttpConnection::HttpConnection(QTcpSocket *socket, const Limits &limits, QObject *parent) :
    QObject(parent),
    m_socket(socket),
    m_parser(limits.maximumBodySize),
    m_closeTimeout(limits.closeTimeout)
{
    // Reparenting makes the socket get deleted together with the connection.
    m_socket->setParent(this);
    connect(m_socket, &QTcpSocket::readyRead, this, &HttpConnection::onReadyRead);
    connect(m_socket, &QTcpSocket::disconnected, this, &QObject::deleteLater);
    m_idleTimer.setSingleShot(true);
    m_idleTimer.setInterval(limits.idleTimeout);
    connect(&m_idleTimer, &QTimer::timeout, this, &HttpConnection::onIdleTimeout);
    m_idleTimer.start();
    // Bytes that arrived before the connections were made.
    QTimer::singleShot(0, this, &HttpConnection::onReadyRead);
}

void HttpConnection::respond(int status, const QByteArray &contentType, const QByteArray &body, const Headers &extraHeaders)
{
    // A second respond() for the same request, or a response after closing has begun, is dropped
    // with a warning.
    if (!m_awaitingResponse || m_closing) {
        qCWarning(dcMailApi) << "Ignoring a response without a pending request";
        return;
    }
    m_awaitingResponse = false;
    writeResponse(status, contentType, body, extraHeaders, m_keepAlive);
    // Queued, not called directly: an answer given inside requestReceived finds m_processing set,
    // and the running loop fetches the next request itself. A later answer gets a fresh pass on
    // the next event loop turn.
    if (!m_closing && !m_processing)
        QTimer::singleShot(0, this, &HttpConnection::processBuffered);
}

QByteArray HttpConnection::reasonPhrase(int status)
{
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    // Codes not listed get a generic phrase, so 418 gives "Status 418".
    default: return "Status " + QByteArray::number(status);
    }
}

void HttpConnection::onReadyRead()
{
    // While closing, incoming bytes are read and thrown away, so they neither pile up in the
    // socket nor reach the parser.
    if (m_closing) {
        m_socket->readAll();
        return;
    }
    m_parser.append(m_socket->readAll());
    processBuffered();
}

void HttpConnection::onIdleTimeout()
{
    if (m_closing || m_awaitingResponse)
        return;
    if (!m_parser.hasPartialRequest()) {
        qCDebug(dcMailApi) << "Closing a connection idle for" << m_idleTimer.interval() << "ms";
        closeConnection();
        return;
    }
    qCWarning(dcMailApi) << "Dropping a connection that sent part of a request and then nothing for"
                         << m_idleTimer.interval() << "ms";
    // Cleared so the 408 body is sent even after a HEAD request; keepAlive false then closes the
    // connection.
    m_headRequest = false;
    writeResponse(408, "application/json", "{\"message\":\"The request did not arrive in time\"}\n", Headers(), false);
}

void HttpConnection::processBuffered()
{
    if (m_processing || m_closing)
        return;
    m_processing = true;
    while (!m_awaitingResponse && !m_closing) {
        const HttpRequestParser::ParseStatus status = m_parser.parse();
        if (status == HttpRequestParser::ParseStatusIncomplete) {
            // Sent at most once per request, only when its headers asked for it and the body is
            // still missing.
            if (m_parser.takeContinueRequest())
                m_socket->write("HTTP/1.1 100 Continue\r\n\r\n");
            break;
        }
        if (status == HttpRequestParser::ParseStatusError) {
            qCInfo(dcMailApi) << "Refusing a malformed request:" << m_parser.errorStatus() << m_parser.errorText();
            // The parser has lost framing, so the error answer closes the connection;
            // m_headRequest is cleared so the message body is sent.
            m_headRequest = false;
            writeResponse(m_parser.errorStatus(), "application/json",
                          "{\"message\":\"" + m_parser.errorText() + "\"}\n", Headers(), false);
            break;
        }
        const HttpRequest request = m_parser.takeRequest();
        m_awaitingResponse = true;
        // Recorded before the emit, because respond() may run inside it and needs this request's
        // keep-alive and HEAD flags.
        m_keepAlive = request.keepAlive();
        m_headRequest = request.method == "HEAD";
        emit requestReceived(request);
    }
    m_processing = false;
    // The deadline counts from the last byte or the last response; a request
    // that waits for its answer (a stalled server) holds the connection.
    if (m_closing || m_awaitingResponse)
        m_idleTimer.stop();
    else
        m_idleTimer.start();
}

void HttpConnection::writeResponse(int status, const QByteArray &contentType, const QByteArray &body,
                                   const Headers &extraHeaders, bool keepAlive)
{
    QByteArray response = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    response += "Content-Type: " + contentType + "\r\n";
    // The length is the body size even for HEAD, where the body itself is left out.
    response += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    response += keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    for (const auto &header : extraHeaders)
        response += header.first + ": " + header.second + "\r\n";
    response += "\r\n";
    if (!m_headRequest)
        response += body;
    m_socket->write(response);
    if (!keepAlive)
        closeConnection();
}

void HttpConnection::closeConnection()
{
    m_closing = true;
    m_idleTimer.stop();
    // Waits until the written bytes are out, then closes; a client that
    // does not read would keep the connection forever.
    m_socket->disconnectFromHost();
    // Runs after closeTimeout. If the socket has not reached the unconnected state by then,
    // abort() discards the bytes that are still unsent.
    QTimer::singleShot(m_closeTimeout, this, [this] {
        if (m_socket->state() == QAbstractSocket::UnconnectedState)
            return;
        qCWarning(dcMailApi) << "Aborting a connection whose client did not take the last" << m_socket->bytesToWrite()
                             << "bytes within" << m_closeTimeout << "ms";
        m_socket->abort();
    });
}
