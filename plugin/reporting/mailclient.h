#ifndef MAILCLIENT_H
#define MAILCLIENT_H

#include "mailapideployment.h"

#include <QObject>
#include <QStringList>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;

// Posts report mails to the HTTP mail API: one multipart/form-data request per
// mail with sender, recipients, subject, text and the CSV attachments. It never
// retries and never looks at the answer; the caller owns the returned reply and
// decides from its network error alone.
class MailClient : public QObject
{
    Q_OBJECT
public:
    // The mail API of this deployment (see MailApiDeployment).
    explicit MailClient(QObject *parent = nullptr);
    // The same, but the requests go to baseAddress: tests reach a stand-in on any port.
    explicit MailClient(const QUrl &baseAddress, QObject *parent = nullptr);

    virtual QNetworkReply *sendEmail(const QString &reporterName, const QStringList &recipients,
                                     const QString &subject, const QString &text, const QStringList &attachments);

    // A request that has not finished after this long is aborted and finishes
    // with a network error. 60 seconds unless set.
    int transferTimeout() const;
    void setTransferTimeout(int milliseconds);

    MailApiDeployment deployment() const;

private:
    MailClient(const MailApiDeployment &deployment, QObject *parent);

    QNetworkAccessManager *m_networkManager = nullptr;
    MailApiDeployment m_deployment;
    int m_transferTimeout = 60000;
};

#endif // MAILCLIENT_H
