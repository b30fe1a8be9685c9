#ifndef MAILSPOOL_H
#define MAILSPOOL_H

#include <QByteArray>
#include <QString>

class MailMessage;

// Keeps accepted mails for inspection: one directory per mail, named by a
// six-digit sequence number in arrival order ("000001", "000002", ...),
// holding the files "from", "to" (one recipient per line), "subject", "text",
// "message.json" (id, time, fields, attachment list) and the attachments under
// "attachments/" with their file names made safe. A directory appears only
// once it is complete.
class MailSpool
{
public:
    explicit MailSpool(const QString &directory);

    // Creates the spool directory when needed and continues the numbering of
    // the mails already in it.
    bool prepare(QString *errorMessage);

    // Writes the mail; returns the new directory, or an empty string with an
    // error message (nothing is left behind then).
    QString store(const MailMessage &message, const QByteArray &messageId, QString *errorMessage);

    QString directory() const;

    // The last path component of a client-given file name, without control
    // characters; "attachment" when nothing usable is left ("", ".", "..").
    static QString safeFileName(const QByteArray &fileName);

private:
    QString nextName();
    bool writeMessage(const QString &path, const MailMessage &message, const QByteArray &messageId, QString *errorMessage);

    QString m_directory;
    int m_nextSequence = 1;
};

#endif // MAILSPOOL_H
