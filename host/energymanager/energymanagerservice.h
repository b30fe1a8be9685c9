#ifndef ENERGYMANAGERSERVICE_H
#define ENERGYMANAGERSERVICE_H

#include <QObject>
#include <QList>
#include <QString>
#include <QVariantMap>

// The stand-in for the host's energy manager: one charging configuration and
// one charging state per EV charger, each an entry identified by its
// "evChargerId" string, kept in a JSON state file that is rewritten on every
// change. Setting an entry replaces the one with the same id or appends it.
//
// Entries are stored as JSON: what a client sets comes back, after a restart as
// well, as strings, booleans, numbers (whole ones as 64-bit integers, others as
// doubles), lists and maps.
//
// The class knows nothing of D-Bus; EnergyManagerAdaptor publishes it on a bus.
class EnergyManagerService : public QObject
{
    Q_OBJECT
public:
    enum EnergyManagerError {
        EnergyManagerErrorNoError,
        EnergyManagerErrorMissingChargerId,
        EnergyManagerErrorUnknownChargerId,
        EnergyManagerErrorStateFileNotWritten,
    };
    Q_ENUM(EnergyManagerError)

    explicit EnergyManagerService(const QString &stateFilePath, QObject *parent = nullptr);

    // Reads the state file. A file that does not exist yet is an empty state; a
    // file that cannot be read or is malformed is an error and stays untouched.
    bool load(QString *errorMessage);

    QString stateFilePath() const;

    QList<QVariantMap> chargingConfigurations() const;
    QList<QVariantMap> chargingStates() const;

    EnergyManagerError setChargingConfiguration(const QVariantMap &chargingConfiguration);
    EnergyManagerError removeChargingConfiguration(const QString &evChargerId);
    EnergyManagerError setChargingState(const QVariantMap &chargingState);
    EnergyManagerError removeChargingState(const QString &evChargerId);

    // A debug switch: while on, the charging states are reported as unavailable,
    // so a client can be tested against a service whose second call fails.
    bool failChargingStates() const;
    void setFailChargingStates(bool fail);

signals:
    void chargingConfigurationAdded(const QVariantMap &chargingConfiguration);
    void chargingConfigurationRemoved(const QString &evChargerId);
    void chargingConfigurationChanged(const QVariantMap &chargingConfiguration);
    void chargingStateAdded(const QVariantMap &chargingState);
    void chargingStateRemoved(const QString &evChargerId);
    void chargingStateChanged(const QVariantMap &chargingState);

private:
    enum EntryKind {
        EntryKindConfiguration,
        EntryKindState
    };

    EnergyManagerError setEntry(EntryKind kind, const QVariantMap &entry);
    EnergyManagerError removeEntry(EntryKind kind, const QString &evChargerId);
    QList<QVariantMap> &entries(EntryKind kind);
    bool replaceEntries(EntryKind kind, const QList<QVariantMap> &updated);
    void emitAddedOrChanged(EntryKind kind, bool added, const QVariantMap &entry);
    void emitRemoved(EntryKind kind, const QString &evChargerId);
    bool save(const QList<QVariantMap> &configurations, const QList<QVariantMap> &states);

    QString m_stateFilePath;
    QList<QVariantMap> m_chargingConfigurations;
    QList<QVariantMap> m_chargingStates;
    bool m_failChargingStates = false;
};

#endif // ENERGYMANAGERSERVICE_H
