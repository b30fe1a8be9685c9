#ifndef HTTPREQUESTPARSER_H
#define HTTPREQUESTPARSER_H

#include "httprequest.h"

#include <QByteArray>

// Cuts HTTP/1.x requests out of the bytes of one connection, however the bytes
// are split across reads and however many requests follow each other.
//
// Bodies need a Content-Length; chunked bodies are refused with 411. An error
// is final: the connection has lost its framing and must be answered with
// errorStatus() and closed.
class HttpRequestParser
{
public:
    enum ParseStatus {
        ParseStatusIncomplete,
        ParseStatusRequestReady,
        ParseStatusError
    };

    static constexpr int maximumHeaderSize = 64 * 1024;
    static constexpr int maximumHeaderCount = 100;

    explicit HttpRequestParser(qint64 maximumBodySize);

    void append(const QByteArray &data);

    // Parses what has been appended. After ParseStatusRequestReady, takeRequest()
    // hands the request out and parse() may be called again for the next one.
    ParseStatus parse();
    HttpRequest takeRequest();

    // True once for a request whose headers asked "Expect: 100-continue" and
    // whose body has not arrived yet.
    bool takeContinueRequest();

    // True once bytes of a request that is not complete yet have arrived.
    bool hasPartialRequest() const;

    int errorStatus() const;
    QByteArray errorText() const;

private:
    enum State {
        StateHeaders,
        StateBody,
        StateReady,
        StateError
    };

    ParseStatus parseHeaderSection();
    bool parseRequestLine(const QByteArray &line);
    bool parseHeaderLine(const QByteArray &line);
    bool readBodyLength();
    ParseStatus fail(int status, const QByteArray &text);

    qint64 m_maximumBodySize;
    QByteArray m_buffer;
    State m_state = StateHeaders;
    HttpRequest m_request;
    qint64 m_bodyLength = 0;
    // The start of the first header line not yet complete, how far the
    // search for its end went, and the header lines before it: bytes that
    // trickle in are searched once.
    int m_headerScanPosition = 0;
    int m_headerSearchedTo = 0;
    int m_headerLineCount = 0;
    bool m_continuePending = false;
    int m_errorStatus = 0;
    QByteArray m_errorText;
};

#endif // HTTPREQUESTPARSER_H
