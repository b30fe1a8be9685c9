/*
 * Loads the mail API account. load() stats mailapi.conf in the settings directory and refuses it
 * unless it is a regular file owned by the effective user with no group or other permission bits.
 * readFile then parses it as INI, requires all four keys as single non-empty texts with valid
 * values, and only then copies them into the object. Any refusal is logged with its reason and
 * yields a default-constructed object with the build values. A credential read from the file is
 * held in m_credential; otherwise authorizationHeader rebuilds the compiled one from six encoded
 * pieces on every call.
 */
#include "mailapideployment.h"
#include "chargingsessionslogging.h"
#include "mailapibuildvalues.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QSettings>
#include <QStringList>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char baseUrlKey[] = "baseUrl";
const char domainKey[] = "domain";
const char senderKey[] = "sender";
const char credentialKey[] = "credential";

// XOR with the mask, so applying it twice gives back the input.
QByteArray unmasked(QByteArray bytes)
{
    for (char &byte : bytes)
        byte = char(byte ^ MailApiBuildValues::credentialMask);
    return bytes;
}

QByteArray compiledCredential()
{
    using namespace MailApiBuildValues;
    // The pieces are decoded and joined in this order; reordering them changes the credential.
    return QByteArray::fromBase64(credentialPiece1)
            + QByteArray::fromHex(credentialPiece2)
            + unmasked(QByteArray::fromHex(credentialPiece3))
            + QByteArray::fromBase64(credentialPiece4)
            + QByteArray::fromHex(credentialPiece5)
            + unmasked(QByteArray::fromHex(credentialPiece6));
}

// The file holds a credential: anybody but its owner being able to read it, or
// to write in another base address, defeats it.
QString untrustedReason(const struct stat &status)
{
    if (!S_ISREG(status.st_mode))
        return QStringLiteral("it is not a regular file");
    // Compared with the effective user id, the one whose permissions the process uses.
    if (status.st_uid != ::geteuid()) {
        return QStringLiteral("it is owned by user id %1, not by user id %2 running this process")
                .arg(status.st_uid).arg(::geteuid());
    }
    // Only group and other bits are checked: 0600 and 0400 pass, while 0640 is refused and
    // reported as "0640".
    if (status.st_mode & (S_IRWXG | S_IRWXO)) {
        return QStringLiteral("its permissions %1 give group or others access (it must be 0600)")
                .arg(status.st_mode & 07777, 4, 8, QLatin1Char('0'));
    }
    return QString();
}

// An empty string when every key is there with one non-empty text.
QString missingValues(const QSettings &settings)
{
    QStringList missing;
    QStringList notText;
    for (const char *key : {baseUrlKey, domainKey, senderKey, credentialKey}) {
        const QString name = QString::fromLatin1(key);
        // An absent key gives an invalid QVariant, which falls through to the empty-string test
        // and is counted as missing.
        const QVariant value = settings.value(name);
        // An unquoted value with a comma comes back as a list.
        if (value.isValid() && value.metaType().id() != QMetaType::QString)
            notText.append(name);
        else if (value.toString().isEmpty())
            missing.append(name);
    }
    // Missing keys are reported ahead of values that are not text, so a file with both problems
    // names only the missing ones.
    if (!missing.isEmpty())
        return QStringLiteral("it lacks a value for %1").arg(missing.join(QStringLiteral(", ")));
    if (!notText.isEmpty())
        return QStringLiteral("the value of %1 is not one text (quote values that contain a comma)").arg(notText.join(QStringLiteral(", ")));
    return QString();
}

bool isLoopbackHost(const QString &host)
{
    return host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0 || QHostAddress(host).isLoopback();
}

QString invalidValues(const QUrl &baseAddress, const QString &domain, const QString &sender, const QByteArray &credential)
{
    if (!baseAddress.isValid() || baseAddress.host().isEmpty()
            || (baseAddress.scheme() != QLatin1String("https") && baseAddress.scheme() != QLatin1String("http"))) {
        return QStringLiteral("baseUrl is not an http or https address");
    }
    // Plain http would carry the Basic credential in clear over the network;
    // only a mail API on this machine (a relay, the stand-in) may take it.
    if (baseAddress.scheme() == QLatin1String("http") && !isLoopbackHost(baseAddress.host()))
        return QStringLiteral("baseUrl uses http to %1, which is not this machine (use https)").arg(baseAddress.host());
    // The domain becomes a path segment in messagesUrl, so a "/" would add segments to the path.
    if (domain.contains(QLatin1Char('/')) || domain.contains(QLatin1Char(' ')))
        return QStringLiteral("domain is not a domain name");
    // Less than 1 means there is no "@" or it is the first character: "@b" is refused, "a@b"
    // accepted.
    if (sender.indexOf(QLatin1Char('@')) < 1)
        return QStringLiteral("sender is not a mail address");
    // The same test on bytes: there must be a user part before the ":".
    if (credential.indexOf(':') < 1)
        return QStringLiteral("credential does not have the form user:key");
    return QString();
}

}

// m_credential is left unset here, which makes authorizationHeader use the compiled credential.
MailApiDeployment::MailApiDeployment() :
    m_source(QStringLiteral("compiled-in defaults")),
    m_baseAddress(QString::fromUtf8(MailApiBuildValues::baseUrl)),
    m_domain(QString::fromUtf8(MailApiBuildValues::domain)),
    m_sender(QString::fromUtf8(MailApiBuildValues::sender))
{
}

MailApiDeployment MailApiDeployment::load(const QString &settingsDirectory)
{
    const QString path = QDir(settingsDirectory).filePath(fileName());
    struct stat status;
    if (::stat(QFile::encodeName(path).constData(), &status) != 0) {
        const int error = errno;
        // A missing file is the normal case and is not logged.
        if (error == ENOENT)
            return MailApiDeployment();
        qCWarning(dcChargingSessions()) << "Ignoring the mail API settings" << path << "because it cannot be examined:"
                                        << qt_error_string(error) << "- using the compiled-in defaults";
        return MailApiDeployment();
    }

    MailApiDeployment deployment;
    // readFile runs only on a file that passed the ownership and permission checks.
    QString reason = untrustedReason(status);
    if (reason.isEmpty())
        reason = deployment.readFile(path);
    if (!reason.isEmpty()) {
        qCWarning(dcChargingSessions()) << "Ignoring the mail API settings" << path << "because" << reason
                                        << "- using the compiled-in defaults";
        return MailApiDeployment();
    }
    return deployment;
}

QString MailApiDeployment::fileName()
{
    return QStringLiteral("mailapi.conf");
}

QString MailApiDeployment::source() const
{
    return m_source;
}

QUrl MailApiDeployment::baseAddress() const
{
    return m_baseAddress;
}

void MailApiDeployment::setBaseAddress(const QUrl &baseAddress)
{
    m_baseAddress = baseAddress;
}

QString MailApiDeployment::domain() const
{
    return m_domain;
}

QString MailApiDeployment::sender() const
{
    return m_sender;
}

QUrl MailApiDeployment::messagesUrl() const
{
    QUrl url = m_baseAddress;
    QString basePath = url.path();
    while (basePath.endsWith(QLatin1Char('/')))
        basePath.chop(1);
    url.setPath(basePath + QStringLiteral("/v3/") + m_domain + QStringLiteral("/messages"));
    return url;
}

QByteArray MailApiDeployment::authorizationHeader() const
{
    const QByteArray credential = m_credential ? *m_credential : compiledCredential();
    return "Basic " + credential.toBase64();
}

QString MailApiDeployment::readFile(const QString &path)
{
    const QSettings settings(path, QSettings::IniFormat);
    // Only a format error fails here; the key checks that follow catch an empty file.
    if (settings.status() != QSettings::NoError)
        return QStringLiteral("it cannot be read as an INI file");
    const QString missing = missingValues(settings);
    if (!missing.isEmpty())
        return missing;

    const QUrl baseAddress(settings.value(QLatin1String(baseUrlKey)).toString(), QUrl::StrictMode);
    const QString domain = settings.value(QLatin1String(domainKey)).toString();
    const QString sender = settings.value(QLatin1String(senderKey)).toString();
    const QByteArray credential = settings.value(QLatin1String(credentialKey)).toString().toUtf8();
    const QString invalid = invalidValues(baseAddress, domain, sender, credential);
    if (!invalid.isEmpty())
        return invalid;

    // Assigned only after every check has passed, so a refused file changes none of the members.
    m_source = path;
    m_baseAddress = baseAddress;
    m_domain = domain;
    m_sender = sender;
    m_credential = credential;
    return QString();
}
