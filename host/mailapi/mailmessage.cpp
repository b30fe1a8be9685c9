/*
 * Turns the parsed form parts of one posted mail into a MailMessage, checking each part as it
 * comes and stopping at the first bad one with a message for the client. Single-valued fields go
 * through a helper that refuses repeats, addresses get a light shape check, and unknown part names
 * are collected rather than refused.
 */
#include "mailmessage.h"

namespace {

// An address passes when, after trimming, it has an '@' that is not its first character and no
// line break: "a@b" passes, "@b" and "" fail.
bool looksLikeAddress(const QByteArray &address)
{
    const QByteArray trimmed = address.trimmed();
    return !trimmed.isEmpty() && trimmed.indexOf('@') > 0 && !trimmed.contains('\n') && !trimmed.contains('\r');
}

// The first part of a name is recorded through seen; a second part with the same name fails.
bool setSingleField(const MultipartParser::Part &part, QByteArray *field, bool *seen, QString *errorMessage)
{
    if (*seen) {
        *errorMessage = QStringLiteral("The field \"%1\" is given more than once").arg(QString::fromUtf8(part.name));
        return false;
    }
    *seen = true;
    *field = part.body;
    return true;
}

}

bool MailMessage::fromParts(const QList<MultipartParser::Part> &parts, MailMessage *message, QString *errorMessage)
{
    // Everything is built in a local result and copied to message only after every check, so
    // message stays untouched on any failure.
    MailMessage result;
    bool hasFrom = false;
    bool hasSubject = false;
    bool hasText = false;
    for (const MultipartParser::Part &part : parts) {
        if (part.name == "from") {
            if (!setSingleField(part, &result.from, &hasFrom, errorMessage))
                return false;
            if (!looksLikeAddress(part.body)) {
                *errorMessage = QStringLiteral("\"from\" is not an address");
                return false;
            }
        } else if (part.name == "to") {
            if (!looksLikeAddress(part.body)) {
                *errorMessage = QStringLiteral("\"to\" part %1 is not an address").arg(result.to.count() + 1);
                return false;
            }
            result.to.append(part.body);
        } else if (part.name == "subject") {
            if (!setSingleField(part, &result.subject, &hasSubject, errorMessage))
                return false;
        } else if (part.name == "text") {
            if (!setSingleField(part, &result.text, &hasText, errorMessage))
                return false;
        } else if (part.name == "attachment" || part.name == "inline") {
            if (!part.hasFileName || part.fileName.isEmpty()) {
                *errorMessage = QStringLiteral("An attachment has no file name");
                return false;
            }
            result.attachments.append({part.fileName, part.contentType, part.body});
        } else {
            result.ignoredFields.append(part.name);
        }
    }
    // "text" is optional and stays empty when absent; "to" must have at least one part.
    if (!hasFrom || result.to.isEmpty() || !hasSubject) {
        *errorMessage = QStringLiteral("The fields \"from\", \"to\" and \"subject\" are required");
        return false;
    }
    *message = result;
    return true;
}
