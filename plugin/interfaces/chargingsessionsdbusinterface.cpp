#include "chargingsessionsdbusinterface.h"

#include "chargingsessionsdatabase.h"
#include "chargingsessionsdbuscall.h"
#include "chargingsessionsdbusnames.h"
#include "chargingsessionslogging.h"
#include "chargingsessionsmanager.h"

#include <QDBusConnectionInterface>
#include <QSet>

namespace {

// QUuid::fromString() ignores what follows the id and a missing closing
// brace: "<car id>junk" would read as that car.
bool isSpellingOf(const QString &text, const ThingId &id)
{
    return text.compare(id.toString(), Qt::CaseInsensitive) == 0
            || text.compare(id.toString(QUuid::WithoutBraces), Qt::CaseInsensitive) == 0;
}

// A caller may send megabytes in place of an id; the log and the error reply
// get enough of it to recognise, twice the length of a braced id.
QString readableCarThingId(const QString &carThingId)
{
    const int maximumLength = 76;
    return carThingId.size() <= maximumLength ? carThingId : carThingId.left(maximumLength) + QStringLiteral("...");
}

}

ChargingSessionsDBusInterface::ChargingSessionsDBusInterface(ChargingSessionsManager *manager, QObject *parent)
    : QObject(parent),
      m_manager(manager),
      m_connection(QDBusConnection::systemBus())
{
    registerOnBus();
}

ChargingSessionsDBusInterface::~ChargingSessionsDBusInterface()
{
    // Callers and clients watching the name then learn that the service is
    // gone, instead of reaching a name with no object behind it.
    if (m_registered) {
        m_connection.unregisterObject(QLatin1String(ChargingSessionsDBusNames::objectPath));
        m_connection.unregisterService(QLatin1String(ChargingSessionsDBusNames::serviceName));
    }
}

QVariantList ChargingSessionsDBusInterface::GetSessions(const QStringList &carThingIds, qint64 startTimestamp,
                                                        qint64 endTimestamp, const QString &authorizedUsername,
                                                        const QString &triggerUsername,
                                                        const QString &authorizedTagHash)
{
    const std::shared_ptr<ChargingSessionsDBusCall> call = acceptCall();
    if (!m_connection.isConnected()) {
        qCWarning(dcChargingSessions()) << "Cannot handle GetSessions. System bus not connected.";
        call->fail(QDBusError::Failed, QStringLiteral("System bus not connected"));
        return QVariantList();
    }

    ChargingSessionsDatabase *database = availableDatabase(call.get());
    QList<ThingId> carIds;
    QDateTime start;
    QDateTime end;
    if (!database || !acceptsTimeRange(call.get(), startTimestamp, endTimestamp)
            || !parseCarIds(call.get(), carThingIds, &carIds)
            || !parseTimestamp(call.get(), startTimestamp, &start) || !parseTimestamp(call.get(), endTimestamp, &end)) {
        return QVariantList();
    }

    // The null id is the store's "every car", answered by a single query.
    if (carIds.isEmpty())
        carIds.append(ThingId());
    call->expectFetches(carIds.count());
    for (const ThingId &carId : std::as_const(carIds)) {
        ChargingSessionsDBusCall::watchFetch(call, database->fetchCarSessions(carId, start, end, authorizedUsername,
                                                                              triggerUsername, authorizedTagHash));
    }

    if (call->isLocal())
        call->waitForFetches();
    return call->result();
}

void ChargingSessionsDBusInterface::registerOnBus()
{
    if (!m_connection.isConnected()) {
        qCWarning(dcChargingSessions()) << "Cannot register DBus interface. System bus is not connected.";
        return;
    }
    if (!registerServiceName())
        return;

    const QString objectPath = QLatin1String(ChargingSessionsDBusNames::objectPath);
    if (!m_connection.registerObject(objectPath, this, QDBusConnection::ExportAllSlots)) {
        qCWarning(dcChargingSessions()) << "Failed to register DBus object at" << objectPath
                                        << m_connection.lastError().message();
        return;
    }
    m_registered = true;
    qCDebug(dcChargingSessions()) << "Charging sessions DBus interface registered at"
                                  << ChargingSessionsDBusNames::serviceName << objectPath
                                  << ChargingSessionsDBusNames::interfaceName;
}

bool ChargingSessionsDBusInterface::registerServiceName()
{
    const QString serviceName = QLatin1String(ChargingSessionsDBusNames::serviceName);
    if (m_connection.registerService(serviceName))
        return true;

    const QDBusConnectionInterface *bus = m_connection.interface();
    if (bus && bus->isServiceRegistered(serviceName).value())
        return true;
    qCWarning(dcChargingSessions()) << "Failed to register DBus service" << serviceName
                                    << m_connection.lastError().message();
    return false;
}

std::shared_ptr<ChargingSessionsDBusCall> ChargingSessionsDBusInterface::acceptCall()
{
    // Qt delivers a call from this process's own connection inside the
    // caller's stack, where a delayed reply cannot be sent; a direct C++ call
    // has no message at all. Both get the list as the return value.
    const bool local = !calledFromDBus() || message().service() == m_connection.baseService();
    if (local)
        return std::make_shared<ChargingSessionsDBusCall>(m_connection, QDBusMessage());

    setDelayedReply(true);
    return std::make_shared<ChargingSessionsDBusCall>(m_connection, message());
}

ChargingSessionsDatabase *ChargingSessionsDBusInterface::availableDatabase(ChargingSessionsDBusCall *call) const
{
    ChargingSessionsDatabase *database = m_manager ? m_manager->database() : nullptr;
    if (!database) {
        qCWarning(dcChargingSessions()) << "Cannot handle GetSessions. Database is not available.";
        call->fail(QDBusError::Failed, QStringLiteral("Charging sessions database is not available"));
    }
    return database;
}

bool ChargingSessionsDBusInterface::acceptsTimeRange(ChargingSessionsDBusCall *call, qint64 startTimestamp,
                                                     qint64 endTimestamp)
{
    if (startTimestamp > 0 && endTimestamp > 0 && startTimestamp > endTimestamp) {
        qCWarning(dcChargingSessions()) << "Cannot handle GetSessions. Invalid timerange:" << startTimestamp
                                        << endTimestamp;
        call->fail(QDBusError::Failed, QStringLiteral("Invalid timerange"));
        return false;
    }
    return true;
}

// A string that is not a car id must not become the null id: to the store
// that means no car filter, and the caller would get every car's sessions.
bool ChargingSessionsDBusInterface::parseCarIds(ChargingSessionsDBusCall *call, const QStringList &carThingIds,
                                                QList<ThingId> *carIds)
{
    QSet<ThingId> seen;
    for (const QString &carThingId : carThingIds) {
        const ThingId carId = ThingId::fromString(carThingId);
        if (carId.isNull() || !isSpellingOf(carThingId, carId)) {
            const QString shown = readableCarThingId(carThingId);
            qCWarning(dcChargingSessions()) << "Cannot handle GetSessions. Invalid car thing ID:" << shown;
            call->fail(QDBusError::InvalidArgs, QStringLiteral("Invalid car thing ID: \"%1\"").arg(shown));
            return false;
        }
        // Spellings of one id (braces, letter case) are still one car.
        if (!seen.contains(carId)) {
            seen.insert(carId);
            carIds->append(carId);
        }
    }
    return true;
}

bool ChargingSessionsDBusInterface::parseTimestamp(ChargingSessionsDBusCall *call, qint64 timestamp,
                                                   QDateTime *dateTime)
{
    if (timestamp <= 0) {
        *dateTime = QDateTime();
        return true;
    }
    // Beyond the range of QDateTime the result would be invalid, which the
    // store reads as an open bound: a start in the far future would match
    // everything.
    *dateTime = QDateTime::fromSecsSinceEpoch(timestamp);
    if (!dateTime->isValid()) {
        qCWarning(dcChargingSessions()) << "Cannot handle GetSessions. Timestamp out of range:" << timestamp;
        call->fail(QDBusError::InvalidArgs, QStringLiteral("Timestamp out of range: %1").arg(timestamp));
        return false;
    }
    return true;
}
