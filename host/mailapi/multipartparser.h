#ifndef MULTIPARTPARSER_H
#define MULTIPARTPARSER_H

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

// Reads multipart/form-data bodies: the boundary from the Content-Type, then
// every part with its Content-Disposition name and filename and its content
// type. Bytes are kept as they were sent.
class MultipartParser
{
public:
    struct Part {
        QByteArray name;
        QByteArray fileName;
        bool hasFileName = false;
        // The part's Content-Type header, or else a "contentType" parameter of
        // its Content-Disposition; empty when neither is given.
        QByteArray contentType;
        QByteArray body;
    };

    // The boundary of a "multipart/form-data" Content-Type value; empty, with an
    // error message, for any other type or a missing or invalid boundary.
    static QByteArray boundary(const QByteArray &contentType, QString *errorMessage);

    static bool parse(const QByteArray &body, const QByteArray &boundary, QList<Part> *parts, QString *errorMessage);

    // Splits a header value such as `form-data; name="to"; filename="a b.csv"`
    // into its leading value (lower case) and its parameters (names lower case,
    // quoted values unquoted). False on an unterminated quote, a parameter
    // without a name, or an unquoted value that is not an RFC 2045 token.
    static bool splitHeaderValue(const QByteArray &value, QByteArray *leadingValue, QMap<QByteArray, QByteArray> *parameters);

private:
    static bool parsePartHeaders(const QByteArray &headerBlock, Part *part, QString *errorMessage);
};

#endif // MULTIPARTPARSER_H
