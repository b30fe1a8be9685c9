/*
 * A state machine frames the requests. StateHeaders waits for the blank line that ends the header
 * section and then parses it, StateBody waits for Content-Length bytes, StateReady holds the
 * request until takeRequest(), and StateError is final. parse() advances as far as the buffer
 * allows, and bytes after one request stay buffered for the next. Every failure goes through
 * fail(), which clears the buffer and the scan state.
 */
#include "httprequestparser.h"

namespace {

bool isTokenCharacter(char c)
{
    // The characters allowed in method and header names: letters, digits and these symbols.
    static const QByteArray extra("!#$%&'*+-.^_`|~");
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || extra.contains(c);
}

bool isToken(const QByteArray &text)
{
    if (text.isEmpty())
        return false;
    for (char c : text) {
        if (!isTokenCharacter(c))
            return false;
    }
    return true;
}

bool isDigits(const QByteArray &text)
{
    if (text.isEmpty())
        return false;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// The line from `from` up to its '\n' at `end`. Lines end with CRLF; a bare LF
// is accepted as well.
QByteArray lineAt(const QByteArray &buffer, int from, int end)
{
    QByteArray line = buffer.mid(from, end - from);
    if (line.endsWith('\r'))
        line.chop(1);
    return line;
}

}

HttpRequestParser::HttpRequestParser(qint64 maximumBodySize) :
    m_maximumBodySize(maximumBodySize)
{
}

void HttpRequestParser::append(const QByteArray &data)
{
    // After an error, new bytes are dropped because the framing is already lost.
    if (m_state != StateError)
        m_buffer.append(data);
}

HttpRequestParser::ParseStatus HttpRequestParser::parse()
{
    if (m_state == StateError)
        return ParseStatusError;
    if (m_state == StateReady)
        return ParseStatusRequestReady;
    if (m_state == StateHeaders) {
        const ParseStatus status = parseHeaderSection();
        if (status != ParseStatusRequestReady)
            return status;
    }
    // StateBody also lands here on later calls. Surplus bytes after the body stay buffered for the
    // next request.
    if (m_buffer.size() < m_bodyLength)
        return ParseStatusIncomplete;
    m_request.body = m_buffer.left(m_bodyLength);
    m_buffer.remove(0, m_bodyLength);
    m_continuePending = false;
    m_state = StateReady;
    return ParseStatusRequestReady;
}

HttpRequest HttpRequestParser::takeRequest()
{
    HttpRequest request = m_request;
    m_request = HttpRequest();
    m_bodyLength = 0;
    if (m_state == StateReady)
        m_state = StateHeaders;
    return request;
}

bool HttpRequestParser::takeContinueRequest()
{
    // The flag is cleared on every call, so the interim reply goes out at most once per request.
    const bool pending = m_continuePending && m_state == StateBody;
    m_continuePending = false;
    return pending;
}

bool HttpRequestParser::hasPartialRequest() const
{
    // A request in StateBody always counts as partial; in StateHeaders any buffered byte does.
    return m_state == StateBody || (m_state == StateHeaders && !m_buffer.isEmpty());
}

int HttpRequestParser::errorStatus() const
{
    return m_errorStatus;
}

QByteArray HttpRequestParser::errorText() const
{
    return m_errorText;
}

// Returns ParseStatusRequestReady once the header section is complete and the
// body length known; the body itself is collected by parse().
HttpRequestParser::ParseStatus HttpRequestParser::parseHeaderSection()
{
    // Empty lines before a request line are tolerated (some clients send a
    // CRLF after a body).
    if (m_headerScanPosition == 0) {
        // Only at the start of a request, so blank lines inside a header section are never
        // removed.
        int start = 0;
        while (start < m_buffer.size() && (m_buffer.at(start) == '\r' || m_buffer.at(start) == '\n'))
            ++start;
        m_buffer.remove(0, start);
        // The resume point moves back by the bytes removed; stripping 2 bytes turns 10 into 8.
        m_headerSearchedTo = qMax(0, m_headerSearchedTo - start);
    }

    // Only parse once the whole header section has arrived.
    int position = m_headerScanPosition;
    while (true) {
        // The search resumes past bytes already scanned, and never starts before the current line.
        const int next = m_buffer.indexOf('\n', qMax(position, m_headerSearchedTo));
        if (next < 0 || next > maximumHeaderSize) {
            m_headerScanPosition = position;
            m_headerSearchedTo = int(m_buffer.size());
            // A newline past maximumHeaderSize counts as missing. While the buffer still fits, the
            // parser waits; otherwise the 431 names the request line when no line has ended yet.
            if (m_buffer.size() <= maximumHeaderSize)
                return ParseStatusIncomplete;
            return fail(431, position == 0 ? "The request line is too long" : "The request headers are too large");
        }
        const bool requestLine = position == 0;
        // The first line is the request line and never ends the section. A later empty line, CRLF
        // or bare LF, ends it.
        const bool sectionEnd = !requestLine && lineAt(m_buffer, position, next).isEmpty();
        position = next + 1;
        if (sectionEnd)
            break;
        // The count survives between calls, and each line is found only once, so headers arriving
        // over several reads are counted once each.
        if (!requestLine && ++m_headerLineCount > maximumHeaderCount)
            return fail(431, "The request has too many headers");
    }
    m_headerScanPosition = 0;
    m_headerSearchedTo = 0;
    m_headerLineCount = 0;
    // Leading blank lines were stripped, so the first newline ends the request line.
    const int end = m_buffer.indexOf('\n');

    m_request = HttpRequest();
    if (!parseRequestLine(lineAt(m_buffer, 0, end)))
        return ParseStatusError;
    int linePosition = end + 1;
    while (linePosition < position) {
        const int next = m_buffer.indexOf('\n', linePosition);
        const QByteArray line = lineAt(m_buffer, linePosition, next);
        linePosition = next + 1;
        if (!line.isEmpty() && !parseHeaderLine(line))
            return ParseStatusError;
    }
    m_buffer.remove(0, position);
    if (!readBodyLength())
        return ParseStatusError;

    m_state = StateBody;
    // Only for HTTP/1.1 with a body still to come, so Content-Length 0 never triggers 100
    // Continue.
    m_continuePending = m_bodyLength > 0 && m_request.version == "HTTP/1.1"
            && m_request.header("Expect").trimmed().compare("100-continue", Qt::CaseInsensitive) == 0;
    return ParseStatusRequestReady;
}

bool HttpRequestParser::parseRequestLine(const QByteArray &line)
{
    const QList<QByteArray> parts = line.split(' ');
    // The line needs exactly three parts split on single spaces, as in "GET /v3 HTTP/1.1". A
    // double space or a target not starting with '/' fails.
    if (parts.count() != 3 || !isToken(parts.at(0)) || !parts.at(1).startsWith('/')) {
        fail(400, "Malformed request line");
        return false;
    }
    const QByteArray &version = parts.at(2);
    // The shape is checked first, so a well-formed other version such as HTTP/2.0 gets 505 instead
    // of 400.
    if (!version.startsWith("HTTP/") || version.size() != 8 || version.at(6) != '.') {
        fail(400, "Malformed request line");
        return false;
    }
    if (version != "HTTP/1.1" && version != "HTTP/1.0") {
        fail(505, "Only HTTP/1.0 and HTTP/1.1 are supported");
        return false;
    }
    for (char c : parts.at(1)) {
        if (c <= ' ' || c == 0x7f) {
            fail(400, "Malformed request target");
            return false;
        }
    }
    m_request.method = parts.at(0);
    m_request.target = parts.at(1);
    m_request.version = version;
    return true;
}

bool HttpRequestParser::parseHeaderLine(const QByteArray &line)
{
    // Folded continuation lines are obsolete and refused.
    const int colon = line.indexOf(':');
    // The name must be a non-empty token directly before the colon, so "Host : x" is refused; the
    // value is stored trimmed.
    if (line.startsWith(' ') || line.startsWith('\t') || colon <= 0 || !isToken(line.left(colon))) {
        fail(400, "Malformed header line");
        return false;
    }
    m_request.headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
    return true;
}

bool HttpRequestParser::readBodyLength()
{
    // Any Transfer-Encoding header is refused, whatever its value, because only Content-Length
    // framing is handled.
    if (!m_request.headerValues("Transfer-Encoding").isEmpty()) {
        fail(411, "Transfer-Encoding is not supported; send the body with a Content-Length");
        return false;
    }
    const QList<QByteArray> lengthHeaders = m_request.headerValues("Content-Length");
    if (lengthHeaders.isEmpty()) {
        const bool needsBody = m_request.method == "POST" || m_request.method == "PUT" || m_request.method == "PATCH";
        if (needsBody) {
            fail(411, "A Content-Length is required");
            return false;
        }
        m_bodyLength = 0;
        return true;
    }

    QByteArray length;
    // Repeated or comma-separated lengths must all be equal: "5, 5" gives 5, and "5, 6" gives 400.
    for (const QByteArray &header : lengthHeaders) {
        for (const QByteArray &value : header.split(',')) {
            const QByteArray trimmed = value.trimmed();
            if (!isDigits(trimmed) || (!length.isEmpty() && trimmed != length)) {
                fail(400, "Invalid Content-Length");
                return false;
            }
            length = trimmed;
        }
    }
    // More than 18 digits could overflow; no acceptable body is that long.
    bool ok = false;
    const qint64 value = length.size() <= 18 ? length.toLongLong(&ok) : 0;
    // With a limit of 1000, a Content-Length of 1001 or any 19-digit value gets 413.
    if (length.size() > 18 || !ok || value > m_maximumBodySize) {
        fail(413, "The request body is larger than " + QByteArray::number(m_maximumBodySize) + " bytes");
        return false;
    }
    m_bodyLength = value;
    return true;
}

HttpRequestParser::ParseStatus HttpRequestParser::fail(int status, const QByteArray &text)
{
    m_state = StateError;
    m_errorStatus = status;
    m_errorText = text;
    m_buffer.clear();
    m_headerScanPosition = 0;
    m_headerSearchedTo = 0;
    m_headerLineCount = 0;
    return ParseStatusError;
}
