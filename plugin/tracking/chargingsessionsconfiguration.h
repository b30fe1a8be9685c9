#ifndef CHARGINGSESSIONSCONFIGURATION_H
#define CHARGINGSESSIONSCONFIGURATION_H

#include <QDebug>
#include <QObject>
#include <QStringList>

// The plugin's global configuration: who sends the reports and who gets them.
// A gadget, so the JSON-RPC layer can pack it by property name.
class ChargingSessionsConfiguration
{
    Q_GADGET
    Q_PROPERTY(QString reporterName READ reporterName WRITE setReporterName)
    Q_PROPERTY(QString reporterEmail READ reporterEmail WRITE setReporterEmail)
    Q_PROPERTY(QStringList recipientEmails READ recipientEmails WRITE setRecipientEmails)

public:
    ChargingSessionsConfiguration() = default;

    QString reporterName() const;
    void setReporterName(const QString &reporterName);

    QString reporterEmail() const;
    void setReporterEmail(const QString &reporterEmail);

    QStringList recipientEmails() const;
    void setRecipientEmails(const QStringList &recipientEmails);

    // Reports can only be sent when sender and recipients are all known.
    bool isComplete() const;

    bool operator==(const ChargingSessionsConfiguration &other) const;
    bool operator!=(const ChargingSessionsConfiguration &other) const;

private:
    QString m_reporterName;
    QString m_reporterEmail;
    QStringList m_recipientEmails;
};

Q_DECLARE_METATYPE(ChargingSessionsConfiguration)

QDebug operator<<(QDebug debug, const ChargingSessionsConfiguration &configuration);

#endif // CHARGINGSESSIONSCONFIGURATION_H
