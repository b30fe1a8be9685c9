#ifndef MAILMESSAGE_H
#define MAILMESSAGE_H

#include "multipartparser.h"

#include <QByteArray>
#include <QList>
#include <QString>

// One mail as posted to the messages endpoint. Texts are kept as the bytes that
// were sent (UTF-8 by convention).
class MailMessage
{
public:
    struct Attachment {
        QByteArray fileName;
        QByteArray contentType;
        QByteArray data;
    };

    QByteArray from;
    QList<QByteArray> to;
    QByteArray subject;
    QByteArray text;
    QList<Attachment> attachments;
    // Names of parts that are not part of a mail here (other API options).
    QList<QByteArray> ignoredFields;

    // Builds the message from the form parts: exactly one "from" and one
    // "subject", one "to" part per recipient (at least one), at most one "text",
    // and "attachment" (or "inline") parts that carry a file name. Anything else
    // is refused with a message.
    static bool fromParts(const QList<MultipartParser::Part> &parts, MailMessage *message, QString *errorMessage);
};

#endif // MAILMESSAGE_H
