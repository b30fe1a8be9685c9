/*
 * Reads multipart/form-data request bodies: boundary() takes the boundary from the request's
 * Content-Type, parse() splits the body at it into parts, and each part's header block goes
 * through parsePartHeaders(). Header values with parameters are split by splitHeaderValue(), which
 * refuses anything it cannot read one way only, such as a repeated parameter, an unclosed quote or
 * an unquoted value that is not a token. Each failure stops at once with a message meant for the
 * client.
 */
#include "multipartparser.h"

#include <cstring>

namespace {

// Longest boundary accepted, in bytes; boundary() refuses longer ones.
const int maximumBoundaryLength = 70;

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Returns the first index at or after position that is neither space nor tab, or text.size().
int skipBlanks(const QByteArray &text, int position)
{
    while (position < text.size() && isBlank(text.at(position)))
        ++position;
    return position;
}

// A quoted string starting after its opening quote; the index after the
// closing quote, or -1 when it is not closed. A backslash escapes only a quote
// or a backslash, so Windows-style paths in file names survive.
int readQuoted(const QByteArray &text, int position, QByteArray *value)
{
    // Example: after the opening quote, x\"y\\z"; n gives the value x"y\z and returns the index of
    // the ';', while C:\dir" keeps C:\dir because \d is no escape.
    while (position < text.size()) {
        const char c = text.at(position);
        if (c == '\\' && position + 1 < text.size() && (text.at(position + 1) == '"' || text.at(position + 1) == '\\')) {
            value->append(text.at(position + 1));
            position += 2;
        } else if (c == '"') {
            return position + 1;
        } else {
            value->append(c);
            ++position;
        }
    }
    return -1;
}

int endOfSegment(const QByteArray &text, int position)
{
    // Index of the next ';' from position, or the end of text; each parameter segment ends there.
    const int semicolon = text.indexOf(';', position);
    return semicolon < 0 ? text.size() : semicolon;
}

// RFC 2045: a parameter value that is not quoted must be a token, which has no
// blank, no control character and none of the "tspecials". A strict parser
// (Python's email package among them) reads such a value differently, and a
// multipart body then has no parts to it.
const char tspecials[] = "()<>@,;:\\\"/[]?=";

bool isToken(const QByteArray &value)
{
    // An empty value passes as a token, so "name=" yields an empty parameter that callers refuse
    // where emptiness matters.
    for (const char c : value) {
        const uchar byte = uchar(c);
        if (byte <= ' ' || byte == 0x7f || std::strchr(tspecials, c))
            return false;
    }
    return true;
}

}

QByteArray MultipartParser::boundary(const QByteArray &contentType, QString *errorMessage)
{
    QByteArray type;
    QMap<QByteArray, QByteArray> parameters;
    if (!splitHeaderValue(contentType, &type, &parameters)) {
        *errorMessage = QStringLiteral("The Content-Type header is malformed (an unterminated quote, or a parameter value "
                                       "with a blank or one of ()<>@,;:\\\"/[]?= that is not quoted)");
        return QByteArray();
    }
    if (type != "multipart/form-data") {
        *errorMessage = QStringLiteral("The body is not multipart/form-data");
        return QByteArray();
    }
    // Parameter names arrive lowercased, so "Boundary=" is found as well.
    const QByteArray boundary = parameters.value("boundary");
    if (boundary.isEmpty() || boundary.size() > maximumBoundaryLength || boundary.endsWith(' ')) {
        *errorMessage = QStringLiteral("The Content-Type has no valid boundary");
        return QByteArray();
    }
    return boundary;
}

bool MultipartParser::parse(const QByteArray &body, const QByteArray &boundary, QList<Part> *parts, QString *errorMessage)
{
    const QByteArray dashBoundary = "--" + boundary;
    const QByteArray delimiter = "\r\n" + dashBoundary;

    // The first boundary may open the body or follow a preamble, and then it must come after a
    // CRLF: "--xyz\r\n..." starts at 0, "junk\r\n--xyz\r\n..." at the CRLF before the dashes.
    int position = body.startsWith(dashBoundary) ? 0 : body.indexOf(delimiter);
    if (position < 0) {
        *errorMessage = QStringLiteral("The body has no opening boundary");
        return false;
    }
    // position lands just after the boundary text, where "--" or optional blanks and a CRLF must
    // follow.
    position += body.startsWith(dashBoundary) ? dashBoundary.size() : delimiter.size();

    while (true) {
        // "--" after a boundary marks the last one; the epilogue is ignored and the parts read so
        // far stand, so "--xyz--" alone gives zero parts.
        if (body.mid(position, 2) == "--")
            return true;
        position = skipBlanks(body, position);
        if (body.mid(position, 2) != "\r\n") {
            *errorMessage = QStringLiteral("A boundary line is malformed");
            return false;
        }
        position += 2;

        // Every form-data part names itself in its headers, so there is always
        // a header block.
        const int headerEnd = body.indexOf("\r\n\r\n", position);
        // A CRLF straight after the boundary line would mean an empty header block, which is
        // refused like a block with no blank line after it.
        if (body.mid(position, 2) == "\r\n" || headerEnd < 0) {
            *errorMessage = QStringLiteral("Part %1 has no headers").arg(parts->count() + 1);
            return false;
        }
        Part part;
        if (!parsePartHeaders(body.mid(position, headerEnd - position), &part, errorMessage))
            return false;
        const int contentStart = headerEnd + 4;

        // The content ends at the next CRLF plus dash boundary, so the CRLF before a boundary
        // belongs to the delimiter, not to the content.
        const int contentEnd = body.indexOf(delimiter, contentStart);
        if (contentEnd < 0) {
            *errorMessage = QStringLiteral("The body has no closing boundary");
            return false;
        }
        part.body = body.mid(contentStart, contentEnd - contentStart);
        parts->append(part);
        // Resumes right after the boundary, where the loop checks again for "--" or a line end.
        position = contentEnd + delimiter.size();
    }
}

bool MultipartParser::splitHeaderValue(const QByteArray &value, QByteArray *leadingValue, QMap<QByteArray, QByteArray> *parameters)
{
    // The text before the first ';' becomes the leading value, trimmed and lowercased: " Form-Data
    // ; name=x" gives "form-data". Parameter names are lowercased as well; values keep their case.
    int position = endOfSegment(value, 0);
    *leadingValue = value.left(position).trimmed().toLower();
    while (position < value.size()) {
        ++position;
        const int segmentEnd = endOfSegment(value, position);
        const int equals = value.indexOf('=', position);
        // An '=' beyond segmentEnd belongs to a later segment, so this one has none.
        if (equals < 0 || equals > segmentEnd) {
            // Only an empty segment, as after a trailing ';', is harmless.
            if (!value.mid(position, segmentEnd - position).trimmed().isEmpty())
                return false;
            position = segmentEnd;
            continue;
        }
        const QByteArray name = value.mid(position, equals - position).trimmed().toLower();
        // A repeated parameter is refused instead of letting one copy win, as in name="a";
        // name="b".
        if (name.isEmpty() || parameters->contains(name))
            return false;

        QByteArray parameterValue;
        position = skipBlanks(value, equals + 1);
        if (position < value.size() && value.at(position) == '"') {
            position = readQuoted(value, position + 1, &parameterValue);
            if (position < 0)
                return false;
            const int end = endOfSegment(value, position);
            // Only blanks may sit between the closing quote and the next ';', so name="a"b fails.
            if (!value.mid(position, end - position).trimmed().isEmpty())
                return false;
            position = end;
        } else {
            const int end = endOfSegment(value, position);
            parameterValue = value.mid(position, end - position).trimmed();
            if (!isToken(parameterValue))
                return false;
            position = end;
        }
        parameters->insert(name, parameterValue);
    }
    return true;
}

bool MultipartParser::parsePartHeaders(const QByteArray &headerBlock, Part *part, QString *errorMessage)
{
    bool hasDisposition = false;
    QByteArray dispositionContentType;
    // Lines split at LF with an optional CR dropped, so bare LF line ends pass too; a line without
    // a colon after its first character, an empty one included, fails.
    for (const QByteArray &line : headerBlock.split('\n')) {
        const QByteArray header = line.endsWith('\r') ? line.chopped(1) : line;
        const int colon = header.indexOf(':');
        if (colon <= 0) {
            *errorMessage = QStringLiteral("A part header is malformed: %1").arg(QString::fromUtf8(header.left(80)));
            return false;
        }
        const QByteArray name = header.left(colon).trimmed().toLower();
        const QByteArray value = header.mid(colon + 1).trimmed();
        // A repeated Content-Type or Content-Disposition header overwrites the earlier one.
        if (name == "content-type") {
            part->contentType = value;
        } else if (name == "content-disposition") {
            QByteArray type;
            QMap<QByteArray, QByteArray> parameters;
            if (!splitHeaderValue(value, &type, &parameters) || type != "form-data" || parameters.value("name").isEmpty()) {
                *errorMessage = QStringLiteral("A part has no valid form-data Content-Disposition with a name: %1")
                        .arg(QString::fromUtf8(value.left(120)));
                return false;
            }
            hasDisposition = true;
            part->name = parameters.value("name");
            part->hasFileName = parameters.contains("filename");
            part->fileName = parameters.value("filename");
            // A "contenttype" parameter on the disposition serves only as a fallback when no
            // Content-Type header came.
            dispositionContentType = parameters.value("contenttype");
        }
    }
    if (!hasDisposition) {
        *errorMessage = QStringLiteral("A part has no Content-Disposition");
        return false;
    }
    if (part->contentType.isEmpty())
        part->contentType = dispositionContentType;
    return true;
}
