#ifndef TRACKINGTESTHOST_H
#define TRACKINGTESTHOST_H

#include <energymanagerprocess.h>
#include <privatesystembus.h>
#include <session.h>
#include <thing.h>

#include <QDBusMessage>
#include <QList>
#include <QSignalSpy>
#include <QVariantMap>

#include <functional>
#include <memory>

class ChargingSessionsDatabase;
class ChargingSessionsManager;
class FetchDataReply;
class MailClient;
class ZenqoThingManager;

// The store's three session signals, recorded from construction on.
struct StoreSpies
{
    explicit StoreSpies(ChargingSessionsDatabase *database);

    QSignalSpy added;
    QSignalSpy updated;
    QSignalSpy finished;
};

// What the session tracking tests run against: a private system bus with the
// energy manager stand-in on it, the host's thing manager in-process with
// simulated chargers and cars, and the directories the plugin keeps its
// settings and store in, emptied for every test.
class TrackingTestHost
{
public:
    TrackingTestHost();
    ~TrackingTestHost();

    // Call once, in initTestCase(), before anything touches the system bus.
    bool startBus(QString *errorString);
    bool startEnergyManager(QString *errorString);
    EnergyManagerProcess &energyManager();

    // Call in init(): no manager, fresh directories, a fresh thing manager
    // and no charging configurations in the energy manager.
    void reset();
    ZenqoThingManager *thingManager() const;

    // The plugin's manager on this host, as the plugin creates it; reporting
    // tests give it their clock and a mail client of their own, which must
    // outlive the manager.
    ChargingSessionsManager *createManager(const std::function<QDateTime()> &clock = {},
                                           MailClient *mailClient = nullptr);
    ChargingSessionsManager *manager() const;
    ChargingSessionsDatabase *database() const;

    Thing *addEvCharger(const QString &name, const QString &serialNumber);
    Thing *addRfidEvCharger(const QString &name, const QString &serialNumber);
    Thing *addCar(const QString &name);

    // Assigns the car to the charger in the energy manager service.
    static bool assignCar(const QString &evChargerId, const QString &carId);
    static QDBusMessage callEnergyManager(const QString &method, const QVariantList &arguments = QVariantList());
    static QVariantList chargingConfigurations();

    // Waits (bounded) for the reply and returns its sessions.
    static QList<Session> waitForSessions(FetchDataReply *reply);
    // Every row, by id. Goes through the store's queue, so every write asked
    // for before has run by the time it returns.
    static QList<Session> allSessions(ChargingSessionsDatabase *database);
    static Session session(ChargingSessionsDatabase *database, uint sessionId);

private:
    static Thing *addedThing(ZenqoThingManager *thingManager, const ThingClassId &thingClassId,
                             const QString &name, const ParamList &params);

    PrivateSystemBus m_bus;
    std::unique_ptr<EnergyManagerProcess> m_energyManager;
    std::unique_ptr<ZenqoThingManager> m_thingManager;
    // Declared last: it goes before the things it watches.
    std::unique_ptr<ChargingSessionsManager> m_manager;
};

#endif // TRACKINGTESTHOST_H
