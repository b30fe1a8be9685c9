/*
 * Holds the reporter's name and address and the recipient list as plain values behind getters and
 * setters. It compares them field by field and prints them for logs.
 */
#include "chargingsessionsconfiguration.h"

QString ChargingSessionsConfiguration::reporterName() const
{
    return m_reporterName;
}

void ChargingSessionsConfiguration::setReporterName(const QString &reporterName)
{
    m_reporterName = reporterName;
}

QString ChargingSessionsConfiguration::reporterEmail() const
{
    return m_reporterEmail;
}

void ChargingSessionsConfiguration::setReporterEmail(const QString &reporterEmail)
{
    m_reporterEmail = reporterEmail;
}

QStringList ChargingSessionsConfiguration::recipientEmails() const
{
    return m_recipientEmails;
}

void ChargingSessionsConfiguration::setRecipientEmails(const QStringList &recipientEmails)
{
    m_recipientEmails = recipientEmails;
}

// An empty name, address or recipient list makes it incomplete. A list whose only entry is an
// empty string still counts as non-empty.
bool ChargingSessionsConfiguration::isComplete() const
{
    return !m_reporterName.isEmpty() && !m_reporterEmail.isEmpty() && !m_recipientEmails.isEmpty();
}

bool ChargingSessionsConfiguration::operator==(const ChargingSessionsConfiguration &other) const
{
    // The recipient lists must match in order, so the same addresses in another order compare
    // unequal.
    return m_reporterName == other.reporterName()
            && m_reporterEmail == other.reporterEmail()
            && m_recipientEmails == other.recipientEmails();
}

bool ChargingSessionsConfiguration::operator!=(const ChargingSessionsConfiguration &other) const
{
    return !operator==(other);
}

QDebug operator<<(QDebug debug, const ChargingSessionsConfiguration &configuration)
{
    // The saver restores the stream's spacing once this returns, so nospace() does not carry over
    // to later output.
    const QDebugStateSaver saver(debug);
    // "Charing" is spelt this way on purpose: the log text is fixed.
    debug.nospace() << "CharingSessionConfiguration(" << "Reporter: " << configuration.reporterName()
                    << " <" << configuration.reporterEmail() << ">, "
                    << configuration.recipientEmails() << ")";
    return debug;
}
