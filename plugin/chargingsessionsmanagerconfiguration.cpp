// The plugin configuration part of ChargingSessionsManager: loading it from
// the settings file, validating and storing a new one.

#include "chargingsessionsmanager.h"

#include "chargingsessionslogging.h"
#include "chargingsessionssettings.h"
#include "emailaddress.h"

ChargingSessionsConfiguration ChargingSessionsManager::configuration() const
{
    return m_configuration;
}

// An unchanged configuration returns success without writing the file or emitting
// configurationChanged(). A changed one is validated, saved and only then taken over, so any error
// return leaves m_configuration as it was.
ChargingSessionsManager::ChargingSessionsError ChargingSessionsManager::setConfiguration(const ChargingSessionsConfiguration &configuration)
{
    if (configuration == m_configuration)
        return ChargingSessionsErrorNoError;

    // The reporter email is optional: only a non-empty one has to pass EmailAddress::isFoundIn().
    if (!configuration.reporterEmail().isEmpty() && !EmailAddress::isFoundIn(configuration.reporterEmail())) {
        qCWarning(dcChargingSessions()) << "The configuration contains an invalid reporter email address:" << configuration.reporterEmail();
        return ChargingSessionsErrorInvalidEmail;
    }

    const QStringList recipientEmails = configuration.recipientEmails();
    // Recipients have no such exception: every entry, even an empty string, must pass the check.
    // An empty list passes.
    for (const QString &recipientEmail : recipientEmails) {
        if (!EmailAddress::isFoundIn(recipientEmail)) {
            qCWarning(dcChargingSessions()) << "The configuration contains an invalid recipient email address:" << recipientEmail;
            return ChargingSessionsErrorInvalidEmail;
        }
    }

    // Stored first, so a configuration that did not reach the file is never announced.
    if (!saveConfiguration(configuration))
        return ChargingSessionsErrorInternalError;

    qCDebug(dcChargingSessions()) << "Configuration changed:" << configuration;
    // The member changes before the signal, so slots that call configuration() already see the new
    // values.
    m_configuration = configuration;
    emit configurationChanged();
    return ChargingSessionsErrorNoError;
}

// Values are taken as they stand in the file, without the email checks of setConfiguration() and
// without emitting configurationChanged().
void ChargingSessionsManager::loadConfiguration()
{
    ChargingSessionsSettings settings;
    qCDebug(dcChargingSessions()) << "Loading configuration from" << settings.fileName();
    m_configuration.setReporterName(settings.value(QStringLiteral("reporterName")).toString());
    m_configuration.setReporterEmail(settings.value(QStringLiteral("reporterEmail")).toString());
    m_configuration.setRecipientEmails(settings.value(QStringLiteral("recipientEmails")).toStringList());
}

// The three keys match those loadConfiguration() reads. The method touches no member, so the
// caller decides whether the in-memory configuration follows.
bool ChargingSessionsManager::saveConfiguration(const ChargingSessionsConfiguration &configuration) const
{
    ChargingSessionsSettings settings;
    qCDebug(dcChargingSessions()) << "Saving configuration to" << settings.fileName();
    settings.writeValue(QStringLiteral("reporterName"), configuration.reporterName());
    settings.writeValue(QStringLiteral("reporterEmail"), configuration.reporterEmail());
    settings.writeValue(QStringLiteral("recipientEmails"), configuration.recipientEmails());
    // Only the commit result decides success; the individual writes are not checked.
    if (!settings.commit()) {
        qCWarning(dcChargingSessions()) << "Could not save the configuration to" << settings.fileName();
        return false;
    }
    return true;
}
