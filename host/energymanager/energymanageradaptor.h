#ifndef ENERGYMANAGERADAPTOR_H
#define ENERGYMANAGERADAPTOR_H

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QList>
#include <QVariantMap>

#include "energymanagerservice.h"

// Publishes an EnergyManagerService on a D-Bus connection as the service, object
// and interface "io.zenqo.energymanager" (path "/io/zenqo/energymanager").
//
// The two list methods answer "aa{sv}". The Set and Remove methods answer bad
// input with D-Bus errors: a map without an "evChargerId" string gets
// "org.freedesktop.DBus.Error.InvalidArgs", an unknown id
// "io.zenqo.energymanager.Error.UnknownCharger", a state file that cannot be
// written "org.freedesktop.DBus.Error.Failed" (and nothing changes).
class EnergyManagerAdaptor : public QDBusAbstractAdaptor
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "io.zenqo.energymanager")

public:
    static const QString serviceName;
    static const QString objectPath;

    // Creates the adaptor for the service, exports the service's object and
    // takes the service name on the connection. Fails, with a message, when the
    // connection is down or the name is owned by someone else already.
    static bool publish(EnergyManagerService *service, QDBusConnection connection, QString *errorMessage);

    // Unwraps what QtDBus hands over for a value of an a{sv} (nested maps and
    // lists as QDBusArgument, variants, object paths) into plain maps, lists and
    // values; anything else is returned as it is.
    static QVariant plainValue(const QVariant &value);

    EnergyManagerAdaptor(EnergyManagerService *service, const QDBusConnection &connection);

public slots:
    // The message arguments are filled in by QtDBus; they are not part of the
    // D-Bus signatures.
    QList<QVariantMap> chargingConfigurations();
    QList<QVariantMap> chargingStates(const QDBusMessage &message);
    void SetChargingConfiguration(const QVariantMap &chargingConfiguration, const QDBusMessage &message);
    void RemoveChargingConfiguration(const QString &evChargerId, const QDBusMessage &message);
    void SetChargingState(const QVariantMap &chargingState, const QDBusMessage &message);
    void RemoveChargingState(const QString &evChargerId, const QDBusMessage &message);
    void SetFailChargingStates(bool fail);

signals:
    void chargingConfigurationAdded(const QVariantMap &chargingConfiguration);
    void chargingConfigurationRemoved(const QString &evChargerId);
    void chargingConfigurationChanged(const QVariantMap &chargingConfiguration);
    void chargingStateAdded(const QVariantMap &chargingState);
    void chargingStateRemoved(const QString &evChargerId);
    void chargingStateChanged(const QVariantMap &chargingState);

private:
    void replyWithError(const QDBusMessage &message, EnergyManagerService::EnergyManagerError error,
                        const QString &evChargerId);
    void sendErrorReply(const QDBusMessage &message, const QString &name, const QString &text);

    EnergyManagerService *m_service = nullptr;
    QDBusConnection m_connection;
};

#endif // ENERGYMANAGERADAPTOR_H
