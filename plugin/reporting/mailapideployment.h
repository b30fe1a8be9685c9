#ifndef MAILAPIDEPLOYMENT_H
#define MAILAPIDEPLOYMENT_H

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <optional>

// The mail API account that report mails go through: base address, sending
// domain, sender address and the "user:key" credential. The build fixes
// defaults; a private file "mailapi.conf" in the settings directory replaces
// all four at run time, so an installation gets its account without a rebuild
// and no credential has to live in the sources.
class MailApiDeployment
{
public:
    // The values compiled into this build.
    MailApiDeployment();

    // The values of fileName() in settingsDirectory when that file exists and
    // may be trusted: owned by the user running this process, with no
    // permissions for group or others, and giving all four values (keys
    // baseUrl, domain, sender, credential). A file that fails any of these is
    // refused with a warning that says why; the compiled values are used then.
    static MailApiDeployment load(const QString &settingsDirectory);
    static QString fileName();

    // The path of the file the values came from, or "compiled-in defaults".
    QString source() const;

    QUrl baseAddress() const;
    void setBaseAddress(const QUrl &baseAddress);
    QString domain() const;
    QString sender() const;

    // The base address followed by "/v3/<domain>/messages".
    QUrl messagesUrl() const;

    // "Basic " and the Base64 of the credential. The compiled credential is
    // kept only in encoded pieces and put together anew on every call.
    QByteArray authorizationHeader() const;

private:
    // An empty string when the file gave a complete account, else why not.
    QString readFile(const QString &path);

    QString m_source;
    QUrl m_baseAddress;
    QString m_domain;
    QString m_sender;
    // Only a credential read from the file is held; unset means the compiled one.
    std::optional<QByteArray> m_credential;
};

#endif // MAILAPIDEPLOYMENT_H
