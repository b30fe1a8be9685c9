/*
 * Mirrors the energy manager's charging configurations and charging states from the system D-Bus
 * into two cached lists of maps, each keyed by its "evChargerId" value. The constructor watches
 * the service: on registration it builds the interface, connects the remote signals and loads both
 * lists by blocking calls; on unregistration it drops the interface and empties both caches.
 * Between those, the remote added, changed and removed signals patch the caches entry by entry,
 * and every patch emits the per-entry signal followed by the whole list. Failures are reported
 * through errorOccurred() rather than returned, apart from the bool of connectToEnergyManager().
 */
#include "energymanagerdbusclient.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QDBusVariant>

namespace {

const QString energyManagerService = QStringLiteral("io.zenqo.energymanager");
const QString energyManagerPath = QStringLiteral("/io/zenqo/energymanager");
const QString energyManagerInterface = QStringLiteral("io.zenqo.energymanager");
// The map key by which entries of both lists are matched in indexOfEvCharger().
const QString evChargerIdKey = QStringLiteral("evChargerId");

// Unpacks one map-typed D-Bus argument entry by entry; anything that is not a QDBusArgument gives
// an empty map, and a repeated key keeps its last value because insert() replaces.
QVariantMap mapFromDBusArgument(const QVariant &element)
{
    QVariantMap map;
    if (element.metaType() != QMetaType::fromType<QDBusArgument>())
        return map;

    const QDBusArgument argument = element.value<QDBusArgument>();
    argument.beginMap();
    while (!argument.atEnd()) {
        QString key;
        QVariant value;
        argument.beginMapEntry();
        argument >> key >> value;
        argument.endMapEntry();
        map.insert(key, value);
    }
    argument.endMap();
    return map;
}

}

EnergyManagerDbusClient::EnergyManagerDbusClient(QObject *parent)
    : QObject(parent)
    , m_connection(QDBusConnection::systemBus())
{
    if (!m_connection.isConnected()) {
        emit errorOccurred(QStringLiteral("DBus system bus not connected"));
        return;
    }

    // Watches both directions, so the caches follow the energy manager through restarts without
    // polling.
    m_serviceWatcher = new QDBusServiceWatcher(energyManagerService, m_connection,
                                               QDBusServiceWatcher::WatchForRegistration
                                               | QDBusServiceWatcher::WatchForUnregistration,
                                               this);
    connect(m_serviceWatcher, &QDBusServiceWatcher::serviceRegistered,
            this, &EnergyManagerDbusClient::onServiceRegistered);
    connect(m_serviceWatcher, &QDBusServiceWatcher::serviceUnregistered,
            this, &EnergyManagerDbusClient::onServiceUnregistered);

    // The watcher reports only later registrations, so a service that is already on the bus is
    // handled here directly.
    QDBusConnectionInterface *busInterface = m_connection.interface();
    if (busInterface && busInterface->isServiceRegistered(energyManagerService))
        onServiceRegistered(energyManagerService);
}

// A copy of the cache; empty until the first successful refresh and again after the service leaves
// the bus.
QVariantList EnergyManagerDbusClient::chargingConfigurations() const
{
    return m_chargingConfigurations;
}

QVariantList EnergyManagerDbusClient::chargingStates() const
{
    return m_chargingStates;
}

// Connects lazily, then reloads both lists with two blocking calls. The caches are replaced only
// after both calls succeed, so a failing second call leaves the old pair together instead of a new
// configuration list next to old states.
void EnergyManagerDbusClient::refreshChargingData()
{
    if (!hasValidInterface() && !connectToEnergyManager()) {
        emit errorOccurred(QStringLiteral("EnergyManager DBus interface is not available"));
        return;
    }

    const QDBusMessage configurationsReply = m_interface->call(QDBus::AutoDetect, QStringLiteral("chargingConfigurations"));
    if (configurationsReply.type() == QDBusMessage::ErrorMessage) {
        emit errorOccurred(configurationsReply.errorMessage());
        return;
    }

    const QDBusMessage statesReply = m_interface->call(QDBus::AutoDetect, QStringLiteral("chargingStates"));
    if (statesReply.type() == QDBusMessage::ErrorMessage) {
        emit errorOccurred(statesReply.errorMessage());
        return;
    }

    // A reply without arguments gives an invalid first argument, which entriesOfReply() turns into
    // an empty list, so the cache is emptied.
    m_chargingConfigurations = toVariantMapList(entriesOfReply(configurationsReply.arguments().value(0)));
    m_chargingStates = toVariantMapList(entriesOfReply(statesReply.arguments().value(0)));
    // Both lists are announced even when nothing in them changed.
    emit chargingConfigurationsUpdated(m_chargingConfigurations);
    emit chargingStatesUpdated(m_chargingStates);
}

// Added and changed take the same path through upsertAndAnnounce(), differing only in the
// per-entry signal they emit.
void EnergyManagerDbusClient::onChargingConfigurationAdded(const QVariantMap &chargingConfiguration)
{
    upsertAndAnnounce(m_chargingConfigurations, chargingConfiguration,
                      &EnergyManagerDbusClient::chargingConfigurationAdded,
                      &EnergyManagerDbusClient::chargingConfigurationsUpdated);
}

// An id that is not in the cache emits nothing.
void EnergyManagerDbusClient::onChargingConfigurationRemoved(const QString &evChargerId)
{
    removeAndAnnounce(m_chargingConfigurations, evChargerId,
                      &EnergyManagerDbusClient::chargingConfigurationRemoved,
                      &EnergyManagerDbusClient::chargingConfigurationsUpdated);
}

void EnergyManagerDbusClient::onChargingConfigurationChanged(const QVariantMap &chargingConfiguration)
{
    upsertAndAnnounce(m_chargingConfigurations, chargingConfiguration,
                      &EnergyManagerDbusClient::chargingConfigurationChanged,
                      &EnergyManagerDbusClient::chargingConfigurationsUpdated);
}

void EnergyManagerDbusClient::onChargingStateAdded(const QVariantMap &chargingState)
{
    upsertAndAnnounce(m_chargingStates, chargingState,
                      &EnergyManagerDbusClient::chargingStateAdded,
                      &EnergyManagerDbusClient::chargingStatesUpdated);
}

void EnergyManagerDbusClient::onChargingStateRemoved(const QString &evChargerId)
{
    removeAndAnnounce(m_chargingStates, evChargerId,
                      &EnergyManagerDbusClient::chargingStateRemoved,
                      &EnergyManagerDbusClient::chargingStatesUpdated);
}

void EnergyManagerDbusClient::onChargingStateChanged(const QVariantMap &chargingState)
{
    upsertAndAnnounce(m_chargingStates, chargingState,
                      &EnergyManagerDbusClient::chargingStateChanged,
                      &EnergyManagerDbusClient::chargingStatesUpdated);
}

void EnergyManagerDbusClient::onServiceRegistered(const QString &service)
{
    // connectToEnergyManager() reports its own error, so a failed connection just skips the
    // refresh.
    if (service == energyManagerService && connectToEnergyManager())
        refreshChargingData();
}

void EnergyManagerDbusClient::onServiceUnregistered(const QString &service)
{
    if (service != energyManagerService)
        return;

    // Listeners learn of the loss only through the two list signals carrying empty lists; no
    // per-entry removed signals are emitted.
    deleteInterface();
    m_chargingConfigurations.clear();
    m_chargingStates.clear();
    emit chargingConfigurationsUpdated(m_chargingConfigurations);
    emit chargingStatesUpdated(m_chargingStates);
}

// Returns false without an error while the service is not on the bus, keeps a still-valid
// interface, and otherwise replaces it. The remote signals are connected only to a freshly built
// interface.
bool EnergyManagerDbusClient::connectToEnergyManager()
{
    QDBusConnectionInterface *busInterface = m_connection.interface();
    if (!m_connection.isConnected() || !busInterface || !busInterface->isServiceRegistered(energyManagerService))
        return false;

    if (hasValidInterface())
        return true;

    deleteInterface();
    m_interface = new QDBusInterface(energyManagerService, energyManagerPath, energyManagerInterface,
                                     m_connection, this);
    // An invalid interface is deleted right away, so m_interface is never left pointing at one.
    if (!m_interface->isValid()) {
        emit errorOccurred(QStringLiteral("EnergyManager DBus interface is not available"));
        deleteInterface();
        return false;
    }

    connectRemoteSignals();
    return true;
}

bool EnergyManagerDbusClient::hasValidInterface() const
{
    return m_interface && m_interface->isValid();
}

// Deleting the interface also drops its signal connections; the pointer is reset so
// hasValidInterface() reads false.
void EnergyManagerDbusClient::deleteInterface()
{
    delete m_interface;
    m_interface = nullptr;
}

void EnergyManagerDbusClient::connectRemoteSignals()
{
    // Remote D-Bus signals only exist in the interface's dynamic meta-object,
    // so they can only be connected by signature.
    connect(m_interface, SIGNAL(chargingConfigurationAdded(QVariantMap)),
            this, SLOT(onChargingConfigurationAdded(QVariantMap)), Qt::UniqueConnection);
    connect(m_interface, SIGNAL(chargingConfigurationRemoved(QString)),
            this, SLOT(onChargingConfigurationRemoved(QString)), Qt::UniqueConnection);
    connect(m_interface, SIGNAL(chargingConfigurationChanged(QVariantMap)),
            this, SLOT(onChargingConfigurationChanged(QVariantMap)), Qt::UniqueConnection);
    connect(m_interface, SIGNAL(chargingStateAdded(QVariantMap)),
            this, SLOT(onChargingStateAdded(QVariantMap)), Qt::UniqueConnection);
    connect(m_interface, SIGNAL(chargingStateRemoved(QString)),
            this, SLOT(onChargingStateRemoved(QString)), Qt::UniqueConnection);
    connect(m_interface, SIGNAL(chargingStateChanged(QVariantMap)),
            this, SLOT(onChargingStateChanged(QVariantMap)), Qt::UniqueConnection);
}

// Keeps the list length: maps pass through, other elements are decoded by mapFromDBusArgument(),
// and anything undecodable becomes an empty map.
QVariantList EnergyManagerDbusClient::toVariantMapList(const QVariantList &list)
{
    QVariantList maps;
    for (const QVariant &element : list) {
        if (element.metaType() == QMetaType::fromType<QVariantMap>())
            maps.append(element);
        else
            maps.append(mapFromDBusArgument(element));
    }
    return maps;
}

// A list of maps arrives as one D-Bus argument that QtDBus does not unpack by
// itself; its elements come out as maps, variants or nested arguments.
QVariantList EnergyManagerDbusClient::entriesOfReply(const QVariant &firstArgument)
{
    // An argument that QtDBus already unpacked arrives as a plain list; an invalid variant gives
    // an empty one.
    if (firstArgument.metaType() != QMetaType::fromType<QDBusArgument>())
        return firstArgument.toList();

    QVariantList entries;
    const QDBusArgument argument = firstArgument.value<QDBusArgument>();
    // Anything other than an array yields no entries.
    if (argument.currentType() != QDBusArgument::ArrayType)
        return entries;

    argument.beginArray();
    while (!argument.atEnd()) {
        // Variant-wrapped elements lose one wrapping; others stay QDBusArguments for
        // toVariantMapList() to decode.
        if (argument.currentType() == QDBusArgument::VariantType) {
            QDBusVariant variant;
            argument >> variant;
            entries.append(variant.variant());
        } else {
            entries.append(argument.asVariant());
        }
    }
    argument.endArray();
    return entries;
}

// Linear search returning the first match or -1. An entry without "evChargerId" compares as an
// empty string, so an empty id matches the first such entry.
int EnergyManagerDbusClient::indexOfEvCharger(const QVariantList &entries, const QString &evChargerId)
{
    for (int i = 0; i < entries.count(); ++i) {
        if (entries.at(i).toMap().value(evChargerIdKey).toString() == evChargerId)
            return i;
    }
    return -1;
}

// An entry lacking the key is filed under the empty id: it replaces the first keyless entry, or is
// appended when there is none.
void EnergyManagerDbusClient::upsertAndAnnounce(QVariantList &entries, const QVariantMap &entry,
                                                EntrySignal entrySignal, ListSignal listSignal)
{
    // Added and changed are alike: a known id is replaced, an unknown one appended.
    const int index = indexOfEvCharger(entries, entry.value(evChargerIdKey).toString());
    if (index < 0)
        entries.append(entry);
    else
        entries[index] = entry;

    // Both signals fire after the cache is updated, the single entry first, so a handler that
    // calls the accessors already sees the new list.
    emit (this->*entrySignal)(entry);
    emit (this->*listSignal)(entries);
}

// Removes only the first matching entry and stays silent when the id is unknown.
void EnergyManagerDbusClient::removeAndAnnounce(QVariantList &entries, const QString &evChargerId,
                                                RemovalSignal removalSignal, ListSignal listSignal)
{
    const int index = indexOfEvCharger(entries, evChargerId);
    if (index < 0)
        return;

    entries.removeAt(index);
    emit (this->*removalSignal)(evChargerId);
    emit (this->*listSignal)(entries);
}
