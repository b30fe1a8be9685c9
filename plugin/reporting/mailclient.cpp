#include "mailclient.h"

// Placeholder: being written.
MailClient::MailClient(QObject *parent) : QObject(parent) {}
MailClient::MailClient(const QUrl &, QObject *parent) : QObject(parent) {}
QNetworkReply *MailClient::sendEmail(const QString &, const QStringList &, const QString &, const QString &, const QStringList &) { return nullptr; }
int MailClient::transferTimeout() const { return m_transferTimeout; }
void MailClient::setTransferTimeout(int milliseconds) { m_transferTimeout = milliseconds; }
MailApiDeployment MailClient::deployment() const { return m_deployment; }
