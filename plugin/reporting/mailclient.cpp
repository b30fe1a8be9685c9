#include "mailclient.h"
#include "chargingsessionslogging.h"
#include "zenqosettings.h"

#include <QFile>
#include <QFileInfo>
#include <QHttpMultiPart>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>

namespace {

MailApiDeployment deploymentAt(const QUrl &baseAddress)
{
    MailApiDeployment deployment = MailApiDeployment::load(ZenqoSettings::settingsPath());
    deployment.setBaseAddress(baseAddress);
    return deployment;
}

void appendField(QHttpMultiPart *multiPart, const QByteArray &name, const QString &value)
{
    QHttpPart part;
    part.setHeader(QNetworkRequest::ContentDispositionHeader, QByteArray("form-data; name=\"" + name + "\""));
    part.setBody(value.toUtf8());
    multiPart->append(part);
}

// The file is read while the request goes out, so it stays open as long as
// the multipart body that owns it.
void appendAttachment(QHttpMultiPart *multiPart, const QString &attachment)
{
    const QString path = QString(attachment).remove(QStringLiteral("file://"));
    auto file = new QFile(path, multiPart);
    if (!file->open(QIODevice::ReadOnly)) {
        delete file;
        return;
    }
    const QString disposition = QStringLiteral("form-data; name=\"attachment\"; filename=\"%1\"; contentType=\"text/csv\"")
            .arg(QFileInfo(path).fileName());
    qCDebug(dcChargingSessions()) << "Attache file" << path << disposition;
    QHttpPart part;
    part.setHeader(QNetworkRequest::ContentDispositionHeader, disposition.toUtf8());
    part.setBodyDevice(file);
    multiPart->append(part);
}

// Qt's own boundary is Base64 text and may hold "/", "+" or "=", which a
// Content-Type parameter may only carry quoted; parsers that keep to that
// find no parts in such a mail. Letters and digits need no quoting anywhere.
const char boundaryCharacters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
const int boundaryLength = 48;

QByteArray plainBoundary()
{
    QByteArray boundary(boundaryLength, Qt::Uninitialized);
    for (char &character : boundary)
        character = boundaryCharacters[QRandomGenerator::system()->bounded(int(sizeof(boundaryCharacters) - 1))];
    return boundary;
}

}

MailClient::MailClient(QObject *parent) :
    MailClient(MailApiDeployment::load(ZenqoSettings::settingsPath()), parent)
{
}

MailClient::MailClient(const QUrl &baseAddress, QObject *parent) :
    MailClient(deploymentAt(baseAddress), parent)
{
}

MailClient::MailClient(const MailApiDeployment &deployment, QObject *parent) :
    QObject(parent),
    m_networkManager(new QNetworkAccessManager(this)),
    m_deployment(deployment)
{
    qCInfo(dcChargingSessions()) << "Mail API from" << m_deployment.source() << "base address"
                                 << m_deployment.baseAddress().toString() << "domain" << m_deployment.domain()
                                 << "sender" << m_deployment.sender();
}

QNetworkReply *MailClient::sendEmail(const QString &reporterName, const QStringList &recipients,
                                     const QString &subject, const QString &text, const QStringList &attachments)
{
    const QString sender = m_deployment.sender();
    qCDebug(dcChargingSessions()) << "Sending reports as" << reporterName << QStringLiteral("<%1>").arg(sender)
                                  << "to" << recipients << "subject:" << subject;

    auto multiPart = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    multiPart->setBoundary(plainBoundary());
    appendField(multiPart, "from", reporterName + QStringLiteral(" <") + sender + QLatin1Char('>'));
    for (const QString &recipient : recipients)
        appendField(multiPart, "to", recipient);
    appendField(multiPart, "subject", subject);
    appendField(multiPart, "text", text);
    for (const QString &attachment : attachments)
        appendAttachment(multiPart, attachment);

    QNetworkRequest request(m_deployment.messagesUrl());
    request.setRawHeader("Authorization", m_deployment.authorizationHeader());
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("multipart/form-data; boundary=" + multiPart->boundary()));
    // Without it a mail API that accepts the connection but never answers
    // would hold the report pipeline, and every report after this one, forever.
    request.setTransferTimeout(m_transferTimeout);

    QNetworkReply *reply = m_networkManager->post(request, multiPart);
    multiPart->setParent(reply);
    return reply;
}

int MailClient::transferTimeout() const
{
    return m_transferTimeout;
}

void MailClient::setTransferTimeout(int milliseconds)
{
    // Zero would switch the timeout off, which is what it is there to prevent.
    if (milliseconds <= 0) {
        qCWarning(dcChargingSessions()) << "Ignoring the mail transfer timeout" << milliseconds
                                        << "ms; it must be positive. Keeping" << m_transferTimeout << "ms";
        return;
    }
    m_transferTimeout = milliseconds;
}

MailApiDeployment MailClient::deployment() const
{
    return m_deployment;
}
