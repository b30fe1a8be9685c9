/*
 * Writes each accepted mail into its own numbered directory under the spool root and keeps the
 * numbering going across runs. store() reserves a name, builds the whole mail under a ".incoming-"
 * twin of that name, and renames it to the plain name only after every file is written, so the
 * plain name appears only for a finished mail. prepare() moves the counter past the highest number
 * already on disk, and nextName() also skips any name that exists, finished or incoming.
 */
#include "mailspool.h"
#include "mailmessage.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>

namespace {

// Longest attachment file name kept, in characters, counted after control characters are removed.
const int maximumFileNameLength = 120;
// Marks a directory still being written; the leading dot keeps it apart from the digit-only names
// that prepare() counts.
const QString incomingPrefix = QStringLiteral(".incoming-");

bool writeFile(const QString &path, const QByteArray &content, QString *errorMessage)
{
    QFile file(path);
    // Fails on an open error, a short write or a failed flush, reporting the path with the file's
    // error text; empty content gives an empty file.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size() || !file.flush()) {
        *errorMessage = QStringLiteral("Cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

// Returns name unchanged while it is unused; otherwise inserts "-2", "-3", ... before the last
// suffix until free: a second "report.pdf" becomes "report-2.pdf", and "archive.tar.gz" twice
// gives "archive.tar-2.gz". The chosen name is added to used.
QString uniqueName(const QString &name, QSet<QString> *used)
{
    QString candidate = name;
    const QFileInfo info(name);
    const QString suffix = info.suffix().isEmpty() ? QString() : QLatin1Char('.') + info.suffix();
    for (int counter = 2; used->contains(candidate); ++counter)
        candidate = info.completeBaseName() + QLatin1Char('-') + QString::number(counter) + suffix;
    used->insert(candidate);
    return candidate;
}

QJsonArray toJsonArray(const QList<QByteArray> &values)
{
    QJsonArray array;
    for (const QByteArray &value : values)
        array.append(QString::fromUtf8(value));
    return array;
}

}

MailSpool::MailSpool(const QString &directory) :
    m_directory(directory)
{
}

bool MailSpool::prepare(QString *errorMessage)
{
    QDir directory(m_directory);
    if (!directory.mkpath(QStringLiteral("."))) {
        *errorMessage = QStringLiteral("Cannot create the spool directory %1").arg(m_directory);
        return false;
    }
    // Only all-digit names count, so leftover ".incoming-" directories and other entries leave the
    // counter alone; "000041" makes the next number at least 42.
    const QRegularExpression sequenceName(QStringLiteral("^\\d+$"));
    for (const QString &entry : directory.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (sequenceName.match(entry).hasMatch())
            m_nextSequence = qMax(m_nextSequence, entry.toInt() + 1);
    }
    return true;
}

QString MailSpool::store(const MailMessage &message, const QByteArray &messageId, QString *errorMessage)
{
    QDir spool(m_directory);
    const QString name = nextName();
    const QString incomingPath = spool.filePath(incomingPrefix + name);
    const QString finalPath = spool.filePath(name);
    // One call creates the incoming directory and its attachments subdirectory together.
    if (!spool.mkpath(incomingPrefix + name + QStringLiteral("/attachments"))) {
        *errorMessage = QStringLiteral("Cannot create %1").arg(incomingPath);
        return QString();
    }
    if (!writeMessage(incomingPath, message, messageId, errorMessage) || !spool.rename(incomingPrefix + name, name)) {
        // writeMessage sets errorMessage on each of its own failures, so an empty message here
        // means the rename failed; the caller's string is expected to be empty on entry.
        if (errorMessage->isEmpty())
            *errorMessage = QStringLiteral("Cannot rename %1 to %2").arg(incomingPath, finalPath);
        // The partial directory is removed so a failed store leaves nothing; its sequence number
        // stays spent.
        QDir(incomingPath).removeRecursively();
        return QString();
    }
    return finalPath;
}

QString MailSpool::directory() const
{
    return m_directory;
}

QString MailSpool::safeFileName(const QByteArray &fileName)
{
    QString name = QString::fromUtf8(fileName);
    // Keeps what follows the later of the last '/' and the last '\\': "C:\\tmp\\a.txt" and
    // "../x/a.txt" both give "a.txt"; with neither present, lastIndexOf gives -1 and the whole
    // name is kept.
    name = name.mid(qMax(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\'))) + 1);
    name.remove(QRegularExpression(QStringLiteral("[\\x00-\\x1f\\x7f]")));
    // Trimming and the length cut come after control removal, so the limit counts only kept
    // characters.
    name = name.trimmed().left(maximumFileNameLength);
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return QStringLiteral("attachment");
    return name;
}

QString MailSpool::nextName()
{
    const QDir spool(m_directory);
    QString name;
    do {
        // Pads to six digits, 7 giving "000007"; beyond 999999 the name simply grows wider. The
        // counter advances for skipped names too.
        name = QStringLiteral("%1").arg(m_nextSequence++, 6, 10, QLatin1Char('0'));
    } while (spool.exists(name) || spool.exists(incomingPrefix + name));
    return name;
}

bool MailSpool::writeMessage(const QString &path, const MailMessage &message, const QByteArray &messageId, QString *errorMessage)
{
    const QDir directory(path);
    QByteArray recipients;
    for (const QByteArray &recipient : message.to)
        recipients += recipient + '\n';
    if (!writeFile(directory.filePath(QStringLiteral("from")), message.from, errorMessage)
            || !writeFile(directory.filePath(QStringLiteral("to")), recipients, errorMessage)
            || !writeFile(directory.filePath(QStringLiteral("subject")), message.subject, errorMessage)
            || !writeFile(directory.filePath(QStringLiteral("text")), message.text, errorMessage)) {
        return false;
    }

    QSet<QString> usedNames;
    QJsonArray attachments;
    for (const MailMessage::Attachment &attachment : message.attachments) {
        // Stored names are sanitized and unique within one mail; the JSON keeps the client's
        // original file name beside the stored relative path.
        const QString file = QStringLiteral("attachments/") + uniqueName(safeFileName(attachment.fileName), &usedNames);
        if (!writeFile(directory.filePath(file), attachment.data, errorMessage))
            return false;
        attachments.append(QJsonObject{
            {QStringLiteral("fileName"), QString::fromUtf8(attachment.fileName)},
            {QStringLiteral("file"), file},
            {QStringLiteral("contentType"), QString::fromUtf8(attachment.contentType)},
            {QStringLiteral("size"), attachment.data.size()},
        });
    }

    // The summary leaves out the text body; receivedAt is the UTC time of writing, with
    // milliseconds.
    const QJsonObject summary{
        {QStringLiteral("id"), QString::fromUtf8(messageId)},
        {QStringLiteral("receivedAt"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)},
        {QStringLiteral("from"), QString::fromUtf8(message.from)},
        {QStringLiteral("to"), toJsonArray(message.to)},
        {QStringLiteral("subject"), QString::fromUtf8(message.subject)},
        {QStringLiteral("attachments"), attachments},
        {QStringLiteral("ignoredFields"), toJsonArray(message.ignoredFields)},
    };
    return writeFile(directory.filePath(QStringLiteral("message.json")), QJsonDocument(summary).toJson(), errorMessage);
}
