/*
 * Sets up and clears the fixture the session tracking tests run on: a private bus, an energy
 * manager process reached over D-Bus, an in-process thing manager with simulated devices, and the
 * plugin's manager, which is made on demand. reset() drops the manager before the thing manager it
 * was given, wipes the storage and settings directories, and removes the charging configurations
 * the running energy manager still holds. The static helpers make blocking system bus calls to the
 * energy manager, and turn asynchronous store fetches into plain session lists by running the
 * event loop until the reply finishes or the timeout passes.
 */
#include "trackingtesthost.h"

#include <chargingsessionsdatabase.h>
#include <chargingsessionsmanager.h>
#include <fetchdatareply.h>
#include <simulatedintegrations.h>
#include <zenqosettings.h>
#include <zenqothingmanager.h>

#include <QDBusConnection>
#include <QDBusArgument>
#include <QDir>
#include <QTest>

#include <algorithm>

namespace {

// Bound for waitForSessions; when it passes, a warning is logged and an empty list comes back.
const int replyTimeoutMs = 10000;

// Simulated chargers charge on a timer; one tick an hour keeps the meters
// still unless a test moves them.
const int quietTickInterval = 3600 * 1000;

}

// Each spy connects here, so signals emitted before the spies exist are not recorded.
StoreSpies::StoreSpies(ChargingSessionsDatabase *database)
    : added(database, &ChargingSessionsDatabase::databaseSessionAdded)
    , updated(database, &ChargingSessionsDatabase::databaseSessionUpdated)
    , finished(database, &ChargingSessionsDatabase::databaseSessionFinished)
{
}

TrackingTestHost::TrackingTestHost() = default;

TrackingTestHost::~TrackingTestHost() = default;

bool TrackingTestHost::startBus(QString *errorString)
{
    // errorString is written only on failure and must not be null.
    if (m_bus.start())
        return true;
    *errorString = m_bus.errorString();
    return false;
}

bool TrackingTestHost::startEnergyManager(QString *errorString)
{
    // A second call destroys the previous process object and makes a new one.
    m_energyManager = std::make_unique<EnergyManagerProcess>();
    if (m_energyManager->start())
        return true;
    *errorString = m_energyManager->errorString();
    return false;
}

EnergyManagerProcess &TrackingTestHost::energyManager()
{
    // Precondition: startEnergyManager() has been called, since the pointer is not checked.
    return *m_energyManager;
}

void TrackingTestHost::reset()
{
    // The manager goes first because it holds the thing manager's pointer; both are gone before
    // their directories are removed.
    m_manager.reset();
    m_thingManager.reset();
    QDir(ZenqoSettings::storagePath()).removeRecursively();
    QDir(ZenqoSettings::settingsPath()).removeRecursively();

    m_thingManager = std::make_unique<ZenqoThingManager>(QString());
    m_thingManager->simulation()->setTickInterval(quietTickInterval);

    // Configurations left over from the previous test are removed by charger id; this step is
    // skipped when no energy manager process is running.
    if (m_energyManager && m_energyManager->isRunning()) {
        const QVariantList configurations = chargingConfigurations();
        for (const QVariant &configuration : configurations) {
            callEnergyManager(QStringLiteral("RemoveChargingConfiguration"),
                              {configuration.toMap().value(QStringLiteral("evChargerId"))});
        }
    }
}

ZenqoThingManager *TrackingTestHost::thingManager() const
{
    return m_thingManager.get();
}

ChargingSessionsManager *TrackingTestHost::createManager(const std::function<QDateTime()> &clock, MailClient *mailClient)
{
    // The old store must have closed its connection before a new one opens the file.
    m_manager.reset();
    // An empty clock and a null mail client are passed through as given.
    m_manager = std::make_unique<ChargingSessionsManager>(nullptr, m_thingManager.get(), nullptr, clock, mailClient);
    return m_manager.get();
}

ChargingSessionsManager *TrackingTestHost::manager() const
{
    return m_manager.get();
}

ChargingSessionsDatabase *TrackingTestHost::database() const
{
    // Precondition: createManager() has run, since m_manager is dereferenced unchecked.
    return m_manager->database();
}

Thing *TrackingTestHost::addEvCharger(const QString &name, const QString &serialNumber)
{
    return addedThing(m_thingManager.get(), SimulatedIntegrations::evChargerThingClassId, name,
                      {Param(SimulatedIntegrations::evChargerSerialNumberParamTypeId, serialNumber)});
}

Thing *TrackingTestHost::addRfidEvCharger(const QString &name, const QString &serialNumber)
{
    return addedThing(m_thingManager.get(), SimulatedIntegrations::evChargerRfidThingClassId, name,
                      {Param(SimulatedIntegrations::evChargerSerialNumberParamTypeId, serialNumber)});
}

Thing *TrackingTestHost::addCar(const QString &name)
{
    return addedThing(m_thingManager.get(), SimulatedIntegrations::carThingClassId, name, ParamList());
}

Thing *TrackingTestHost::addedThing(ZenqoThingManager *thingManager, const ThingClassId &thingClassId,
                                    const QString &name, const ParamList &params)
{
    ThingId thingId;
    // Failure to add gives nullptr; otherwise the id filled in by the call is looked up.
    if (thingManager->addConfiguredThing(thingClassId, name, params, &thingId) != Thing::ThingErrorNoError)
        return nullptr;
    return thingManager->findConfiguredThing(thingId);
}

bool TrackingTestHost::assignCar(const QString &evChargerId, const QString &carId)
{
    const QVariantMap configuration{{QStringLiteral("evChargerId"), evChargerId},
                                    {QStringLiteral("assignedCarId"), carId}};
    // Both error replies and failed calls give false, since only a ReplyMessage counts.
    return callEnergyManager(QStringLiteral("SetChargingConfiguration"), {configuration}).type()
            == QDBusMessage::ReplyMessage;
}

QDBusMessage TrackingTestHost::callEnergyManager(const QString &method, const QVariantList &arguments)
{
    QDBusMessage call = QDBusMessage::createMethodCall(EnergyManagerProcess::serviceName(), EnergyManagerProcess::objectPath(),
                                                       EnergyManagerProcess::interfaceName(), method);
    call.setArguments(arguments);
    // The call blocks; on failure QtDBus returns an ErrorMessage rather than a reply.
    return QDBusConnection::systemBus().call(call);
}

QVariantList TrackingTestHost::chargingConfigurations()
{
    const QDBusMessage reply = callEnergyManager(QStringLiteral("chargingConfigurations"));
    // A failed call or a reply without arguments gives an empty list.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return QVariantList();

    // "aa{sv}" arrives packed; QtDBus does not unpack lists of maps by itself.
    QVariantList entries;
    const QList<QVariantMap> maps = qdbus_cast<QList<QVariantMap>>(reply.arguments().constFirst().value<QDBusArgument>());
    for (const QVariantMap &map : maps)
        entries.append(map);
    return entries;
}

QList<Session> TrackingTestHost::waitForSessions(FetchDataReply *reply)
{
    QList<Session> sessions;
    bool finished = false;
    // The reply is the connection's context, so the lambda stops firing if the reply is destroyed.
    QObject::connect(reply, &FetchDataReply::finished, reply, [reply, &sessions, &finished] {
        sessions = reply->sessions();
        finished = true;
    });
    // qWaitFor runs the event loop, which is what lets the finished signal arrive.
    if (!QTest::qWaitFor([&finished] { return finished; }, replyTimeoutMs))
        qWarning("The store did not answer within %d ms", replyTimeoutMs);
    return sessions;
}

QList<Session> TrackingTestHost::allSessions(ChargingSessionsDatabase *database)
{
    QList<Session> sessions = waitForSessions(database->fetchOpenSessions());
    // No charger filter and null dates; the two fetches are then merged.
    sessions += waitForSessions(database->fetchReportSessions(QList<ThingId>(), false, QDateTime(), QDateTime()));
    // Ids are compared as numbers: "9" sorts before "10", where string order would put "10" first.
    // Ids that do not parse become 0 and sort first.
    std::sort(sessions.begin(), sessions.end(), [](const Session &first, const Session &second) {
        return first.sessionId().toUInt() < second.sessionId().toUInt();
    });
    return sessions;
}

Session TrackingTestHost::session(ChargingSessionsDatabase *database, uint sessionId)
{
    // value(0) gives a default-constructed Session when the fetch returns nothing or times out.
    return waitForSessions(database->fetchSession(sessionId)).value(0);
}
