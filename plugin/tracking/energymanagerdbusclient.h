/*
 * Declares a QObject that caches two lists of QVariantMap entries, the charging configurations and
 * the charging states. For each list it offers a signal for every added, removed or changed entry,
 * plus an Updated signal that carries the whole list. The private slots receive the service's
 * entry notifications and the registration events of a service watcher. Both lists share the
 * private helpers, which is why upsertAndAnnounce and removeAndAnnounce take the list to change
 * and the signals to emit as parameters.
 */
#ifndef ENERGYMANAGERDBUSCLIENT_H
#define ENERGYMANAGERDBUSCLIENT_H

#include <QDBusConnection>
#include <QObject>
#include <QVariantList>
#include <QVariantMap>

class QDBusInterface;
class QDBusServiceWatcher;

// Mirrors the charging configurations and charging states of the host's
// energy manager service on the system bus, and follows the service across
// its restarts. Entries are identified by their "evChargerId".
class EnergyManagerDbusClient : public QObject
{
    Q_OBJECT
public:
    explicit EnergyManagerDbusClient(QObject *parent = nullptr);

    QVariantList chargingConfigurations() const;
    QVariantList chargingStates() const;

signals:
    void chargingConfigurationsUpdated(const QVariantList &chargingConfigurations);
    void chargingConfigurationAdded(const QVariantMap &chargingConfiguration);
    void chargingConfigurationRemoved(const QString &evChargerId);
    void chargingConfigurationChanged(const QVariantMap &chargingConfiguration);

    void chargingStatesUpdated(const QVariantList &chargingStates);
    void chargingStateAdded(const QVariantMap &chargingState);
    void chargingStateRemoved(const QString &evChargerId);
    void chargingStateChanged(const QVariantMap &chargingState);

    void errorOccurred(const QString &message);

public slots:
    // Fetches both lists again. Blocks for the two calls to the service.
    void refreshChargingData();

private slots:
    void onChargingConfigurationAdded(const QVariantMap &chargingConfiguration);
    void onChargingConfigurationRemoved(const QString &evChargerId);
    void onChargingConfigurationChanged(const QVariantMap &chargingConfiguration);

    void onChargingStateAdded(const QVariantMap &chargingState);
    void onChargingStateRemoved(const QString &evChargerId);
    void onChargingStateChanged(const QVariantMap &chargingState);

    void onServiceRegistered(const QString &service);
    void onServiceUnregistered(const QString &service);

private:
    bool connectToEnergyManager();
    bool hasValidInterface() const;
    void deleteInterface();
    void connectRemoteSignals();

    static QVariantList toVariantMapList(const QVariantList &list);
    static QVariantList entriesOfReply(const QVariant &firstArgument);
    static int indexOfEvCharger(const QVariantList &entries, const QString &evChargerId);

    using EntrySignal = void (EnergyManagerDbusClient::*)(const QVariantMap &);
    using RemovalSignal = void (EnergyManagerDbusClient::*)(const QString &);
    using ListSignal = void (EnergyManagerDbusClient::*)(const QVariantList &);
    // The three alias types are pointers to this class's own signals, so a caller can pass for
    // example &EnergyManagerDbusClient::chargingStateAdded and
    // &EnergyManagerDbusClient::chargingStatesUpdated and have one routine serve either list.
    void upsertAndAnnounce(QVariantList &entries, const QVariantMap &entry, EntrySignal entrySignal,
                           ListSignal listSignal);
    void removeAndAnnounce(QVariantList &entries, const QString &evChargerId, RemovalSignal removalSignal,
                           ListSignal listSignal);

    QDBusConnection m_connection;
    // Starts null, as does the watcher pointer below, so code that uses either must allow for it
    // not having been made yet.
    QDBusInterface *m_interface = nullptr;
    QDBusServiceWatcher *m_serviceWatcher = nullptr;
    QVariantList m_chargingConfigurations;
    QVariantList m_chargingStates;
};

#endif // ENERGYMANAGERDBUSCLIENT_H
