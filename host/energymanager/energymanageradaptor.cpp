/*
 * Exposes an EnergyManagerService on D-Bus under a fixed object path and bus name. publish checks
 * the connection, attaches at most one adaptor as a direct child of the service, exports the
 * object with its adaptors and then claims the bus name, withdrawing the object again if the name
 * cannot be taken. The Set and Remove slots turn incoming maps into plain Qt values with
 * plainValue and hand them to the service. Service error codes become D-Bus error replies, while
 * success leaves the slot's normal empty reply. SetFailChargingStates toggles a switch in the
 * service that makes chargingStates answer with an error.
 */
#include "energymanageradaptor.h"
#include "energymanagerlogging.h"
#include "energymanagerservice.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusSignature>
#include <QDBusVariant>

const QString EnergyManagerAdaptor::serviceName = QStringLiteral("io.zenqo.energymanager");
const QString EnergyManagerAdaptor::objectPath = QStringLiteral("/io/zenqo/energymanager");

namespace {

// Walks the map entry by entry and converts both key and value. Keys become strings, so a later
// entry whose key converts to the same string overwrites the earlier one.
QVariantMap plainMap(const QDBusArgument &argument)
{
    QVariantMap map;
    argument.beginMap();
    while (!argument.atEnd()) {
        argument.beginMapEntry();
        const QVariant key = EnergyManagerAdaptor::plainValue(argument.asVariant());
        const QVariant entryValue = EnergyManagerAdaptor::plainValue(argument.asVariant());
        argument.endMapEntry();
        map.insert(key.toString(), entryValue);
    }
    argument.endMap();
    return map;
}

// Structures and arrays both become lists; for example, a structure holding a string and an
// integer gives a two-element list.
QVariantList plainList(const QDBusArgument &argument)
{
    QVariantList list;
    const bool isStructure = argument.currentType() == QDBusArgument::StructureType;
    if (isStructure)
        argument.beginStructure();
    else
        argument.beginArray();
    while (!argument.atEnd())
        list.append(EnergyManagerAdaptor::plainValue(argument.asVariant()));
    if (isStructure)
        argument.endStructure();
    else
        argument.endArray();
    return list;
}

}

// Nested values of an a{sv} arrive as D-Bus wrappers that neither JSON nor a
// later signal could carry.
QVariant EnergyManagerAdaptor::plainValue(const QVariant &value)
{
    const QMetaType type = value.metaType();
    // Unwrapping recurses, so a variant nested in a variant is fully unwrapped.
    if (type == QMetaType::fromType<QDBusVariant>())
        return plainValue(value.value<QDBusVariant>().variant());
    if (type == QMetaType::fromType<QDBusObjectPath>())
        return value.value<QDBusObjectPath>().path();
    if (type == QMetaType::fromType<QDBusSignature>())
        return value.value<QDBusSignature>().signature();
    // Maps and lists that are already demarshalled are still walked, because their elements can be
    // D-Bus wrappers.
    if (type == QMetaType::fromType<QVariantMap>()) {
        QVariantMap map = value.toMap();
        for (auto it = map.begin(); it != map.end(); ++it)
            it.value() = plainValue(it.value());
        return map;
    }
    if (type == QMetaType::fromType<QVariantList>()) {
        QVariantList list = value.toList();
        for (QVariant &element : list)
            element = plainValue(element);
        return list;
    }
    // Every other type, such as plain numbers and strings, is returned unchanged.
    if (type != QMetaType::fromType<QDBusArgument>())
        return value;

    const QDBusArgument argument = value.value<QDBusArgument>();
    switch (argument.currentType()) {
    case QDBusArgument::MapType:
        return plainMap(argument);
    case QDBusArgument::ArrayType:
    case QDBusArgument::StructureType:
        return plainList(argument);
    default:
        // A basic value held in the argument is read out and run through plainValue again.
        return plainValue(argument.asVariant());
    }
}

bool EnergyManagerAdaptor::publish(EnergyManagerService *service, QDBusConnection connection, QString *errorMessage)
{
    if (!connection.isConnected()) {
        *errorMessage = QStringLiteral("Not connected to the bus: %1").arg(connection.lastError().message());
        return false;
    }
    // Reusing an existing adaptor means a repeated publish does not attach a second one to the
    // service.
    if (!service->findChild<EnergyManagerAdaptor *>(QString(), Qt::FindDirectChildrenOnly))
        new EnergyManagerAdaptor(service, connection);
    if (!connection.registerObject(objectPath, service, QDBusConnection::ExportAdaptors)) {
        *errorMessage = QStringLiteral("Cannot export the object %1: %2").arg(objectPath, connection.lastError().message());
        return false;
    }
    // With DontQueueService, a name already held elsewhere gives a valid reply whose value is not
    // ServiceRegistered, which selects the "owned by another connection" message.
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply =
            connection.interface()->registerService(serviceName, QDBusConnectionInterface::DontQueueService,
                                                    QDBusConnectionInterface::DontAllowReplacement);
    if (!reply.isValid() || reply.value() != QDBusConnectionInterface::ServiceRegistered) {
        *errorMessage = reply.isValid()
                ? QStringLiteral("The name %1 is owned by another connection of the bus already").arg(serviceName)
                : QStringLiteral("Cannot register the name %1: %2").arg(serviceName, reply.error().message());
        // Withdraws the object exported above, so a failed publish does not leave the object on
        // the bus.
        connection.unregisterObject(objectPath);
        return false;
    }
    qCInfo(dcEnergyManagerService) << "Serving" << serviceName << "on" << objectPath;
    return true;
}

// The service is the QObject parent, so the adaptor is deleted with it; the list-of-maps type is
// registered so the two list getters can be marshalled.
EnergyManagerAdaptor::EnergyManagerAdaptor(EnergyManagerService *service, const QDBusConnection &connection) :
    QDBusAbstractAdaptor(service),
    m_service(service),
    m_connection(connection)
{
    qDBusRegisterMetaType<QList<QVariantMap>>();
    setAutoRelaySignals(true);
}

QList<QVariantMap> EnergyManagerAdaptor::chargingConfigurations()
{
    return m_service->chargingConfigurations();
}

QList<QVariantMap> EnergyManagerAdaptor::chargingStates(const QDBusMessage &message)
{
    // With the switch on, the error goes out as a delayed reply, so the empty list returned here
    // is never sent.
    if (m_service->failChargingStates()) {
        sendErrorReply(message, QDBusError::errorString(QDBusError::Failed),
                       QStringLiteral("Charging states are not available (failure switch is on)"));
        return {};
    }
    return m_service->chargingStates();
}

void EnergyManagerAdaptor::SetChargingConfiguration(const QVariantMap &chargingConfiguration, const QDBusMessage &message)
{
    // The same plain map supplies the "evChargerId" used in the error text.
    const QVariantMap entry = plainValue(chargingConfiguration).toMap();
    replyWithError(message, m_service->setChargingConfiguration(entry), entry.value(QStringLiteral("evChargerId")).toString());
}

void EnergyManagerAdaptor::RemoveChargingConfiguration(const QString &evChargerId, const QDBusMessage &message)
{
    replyWithError(message, m_service->removeChargingConfiguration(evChargerId), evChargerId);
}

void EnergyManagerAdaptor::SetChargingState(const QVariantMap &chargingState, const QDBusMessage &message)
{
    const QVariantMap entry = plainValue(chargingState).toMap();
    replyWithError(message, m_service->setChargingState(entry), entry.value(QStringLiteral("evChargerId")).toString());
}

void EnergyManagerAdaptor::RemoveChargingState(const QString &evChargerId, const QDBusMessage &message)
{
    replyWithError(message, m_service->removeChargingState(evChargerId), evChargerId);
}

void EnergyManagerAdaptor::SetFailChargingStates(bool fail)
{
    m_service->setFailChargingStates(fail);
}

// EnergyManagerErrorNoError returns without sending anything, so the caller receives the slot's
// normal reply.
void EnergyManagerAdaptor::replyWithError(const QDBusMessage &message, EnergyManagerService::EnergyManagerError error,
                                          const QString &evChargerId)
{
    switch (error) {
    case EnergyManagerService::EnergyManagerErrorNoError:
        return;
    case EnergyManagerService::EnergyManagerErrorMissingChargerId:
        sendErrorReply(message, QDBusError::errorString(QDBusError::InvalidArgs),
                       QStringLiteral("The entry has no \"evChargerId\" string"));
        return;
    case EnergyManagerService::EnergyManagerErrorUnknownChargerId:
        sendErrorReply(message, QStringLiteral("io.zenqo.energymanager.Error.UnknownCharger"),
                       QStringLiteral("There is no entry for the charger \"%1\"").arg(evChargerId));
        return;
    case EnergyManagerService::EnergyManagerErrorStateFileNotWritten:
        sendErrorReply(message, QDBusError::errorString(QDBusError::Failed),
                       QStringLiteral("The state file could not be written; nothing was changed"));
        return;
    }
}

// The slot's own reply is suppressed by marking the call as answered later.
void EnergyManagerAdaptor::sendErrorReply(const QDBusMessage &message, const QString &name, const QString &text)
{
    // Must come before send, so the error is the only answer the caller gets for this call.
    message.setDelayedReply(true);
    m_connection.send(message.createErrorReply(name, text));
}
