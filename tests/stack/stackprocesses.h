#ifndef STACKPROCESSES_H
#define STACKPROCESSES_H

#include <energymanagerprocess.h>
#include <jsonrpctcpclient.h>
#include <privatesystembus.h>

#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUuid>
#include <QVariant>

#include <memory>

// The whole stack as real processes, as run.sh starts it but for one test
// program: a private system bus, the energy manager stand-in, the mail API
// stand-in with a spool directory, and zenqod from the build tree with the
// ChargingSessions plugin, serving JSON-RPC on a free port of 127.0.0.1.
// zenqod reaches the mail stand-in through a private mailapi.conf in its
// settings directory.
//
//     StackProcesses stack;
//     QVERIFY2(stack.start(), qPrintable(stack.errorString()));
//     QVERIFY2(stack.addChargerAndCar(), qPrintable(stack.errorString()));
//     QVERIFY(stack.plugIn(true));
//     ...
//     QVERIFY2(stack.killZenqod() && stack.startZenqod(), qPrintable(stack.errorString()));
//     ...
//     QVERIFY2(stack.stop(), qPrintable(stack.errorString()));
//
// Every wait is bounded, generously, because an ASan build of zenqod on a
// loaded machine is slow; waits for an answer spin the calling thread's event
// loop; a process's start and end and the probe of the mail API's port are
// waited for in place.
// Start it before anything in the test program touches the system bus: the
// bus address is read once per process.
class StackProcesses : public QObject
{
    Q_OBJECT
public:
    static constexpr int startTimeoutMs = 120000;
    static constexpr int callTimeoutMs = 60000;

    explicit StackProcesses(QObject *parent = nullptr);
    ~StackProcesses() override;

    // The bus, the energy manager, the mail API and zenqod; returns once zenqod
    // answers JSON-RPC.
    bool start();
    // zenqod (politely; it must exit cleanly), then the others. The first
    // failure is in errorString(); everything is stopped anyway.
    bool stop();

    // zenqod alone, on the same data directory and, when it is free, the same
    // port as before; returns once it answers JSON-RPC and rpc() is connected.
    bool startZenqod();
    // SIGTERM; false when zenqod does not exit with code 0, or when it had
    // ended by itself since it was started.
    bool stopZenqod();
    // SIGKILL, as a crash: nothing of zenqod gets to run any more.
    bool killZenqod();
    bool isZenqodRunning() const;

    // Connected to the running zenqod; a new one for every startZenqod(), so
    // nothing of a killed connection carries over.
    JsonRpcTcpClient *rpc();
    // A call whose reply has status "success"; its "params", or an empty map
    // with errorString() set.
    QVariantMap call(const QString &method, const QVariantMap &params = QVariantMap());

    // The simulated EV charger with RFID "Garage wallbox" and the car "Family
    // car", assigned to each other in the energy manager. Returns once the
    // plugin knows the assignment.
    bool addChargerAndCar();
    QString chargerId() const;
    QString carId() const;
    // Another simulated car, added while zenqod runs; its id, or an empty
    // string with errorString() set.
    QString addCar(const QString &name);
    // Assigns the car to the charger (the first one when none is named) in
    // the energy manager, as a person does while zenqod runs; returns once
    // the plugin has had the news.
    bool assignCar(const QString &carId, const QString &chargerId = QString());

    // Lets processes of other users reach the bus (see PrivateSystemBus).
    bool openBusToOtherUsers();
    // A further simulated EV charger (without RFID) with a car of its own,
    // assigned to it; the charger's id, or an empty one with errorString() set.
    QString addFurtherChargerWithCar(const QString &name, const QString &serialNumber);

    // Report mails from reporterName at reports@<mailDomain()> to
    // owner@example.com, set through ChargingSessions.SetConfiguration.
    bool configureReports(const QString &reporterName);

    // Writable states of the charger, set through Integrations.ExecuteAction.
    bool setChargerState(const QUuid &stateTypeId, const QVariant &value);
    bool plugIn(bool pluggedIn);
    // The RFID reader's states, as when a tag is presented.
    bool authorize(const QString &username, const QString &displayName, const QString &tagHash);
    // Switching charging on or off as the given user would, from sourceName.
    bool enableCharging(bool enabled, const QString &actorUsername = QString(),
                        const QString &actorDisplayName = QString(), const QString &sourceName = QString());
    bool setMeterReading(double kWh);
    // Sends the action that sets a state of the charger and returns at once,
    // with the request's id (-1 when zenqod is not connected): a crash test
    // kills zenqod while it is still working on it. Actor members (see
    // actor()) go along when given.
    int sendChargerState(const QUuid &stateTypeId, const QVariant &value, const QVariantMap &actor = QVariantMap());
    // The same for any charger, without waiting either.
    int sendThingState(const QString &thingId, const QUuid &stateTypeId, const QVariant &value,
                       const QVariantMap &actor = QVariantMap());
    // The actor members of an action: who asked for it, and from where.
    static QVariantMap actor(const QString &username, const QString &displayName, const QString &sourceName);
    // The charger's current value of a state, or an invalid variant.
    QVariant chargerState(const QUuid &stateTypeId);

    // Returns once the plugin inside zenqod has handled everything the energy
    // manager announced before this call: a D-Bus call to the plugin's
    // sessions service queues behind those signals.
    bool syncWithPlugin();

    // Changes a state of the charger in zenqod's thing state file, as if it
    // had changed while zenqod was down. Only while zenqod is not running.
    bool setPersistedChargerState(const QUuid &stateTypeId, const QVariant &value);

    // Runs the built chargingsessions tool against the plugin's service on the
    // private bus; its exit code, or -1 when it did not finish.
    int runTool(const QStringList &arguments, QByteArray *output = nullptr, QByteArray *errorOutput = nullptr);

    // What zenqod wrote to its error output (its log) since it was last started.
    QByteArray zenqodMessages() const;
    // The --log-rules of the next zenqod started (only warnings unless set).
    void setZenqodLogRules(const QString &rules);
    // The running zenqod's process id, 0 when none runs.
    qint64 zenqodProcessId() const;

    quint16 port() const;
    QString busAddress() const;
    QString dataDirectory() const;
    QString settingsDirectory() const;
    QString sessionsDatabasePath() const;
    QString thingStateFilePath() const;
    QString mailSpoolDirectory() const;
    QString mailDomain() const;
    QString errorString() const;

private:
    bool startMailApi();
    bool writeMailApiConfiguration();
    bool launchZenqod(quint16 port);
    bool waitForListeningPort();
    bool waitForHello();
    QString addCharger(const QUuid &thingClassId, const QString &name, const QString &serialNumber);
    QString addThing(const QVariantMap &params);
    QVariantMap actionParams(const QUuid &stateTypeId, const QVariant &value, const QVariantMap &actor) const;
    static QVariantMap thingActionParams(const QString &thingId, const QUuid &stateTypeId, const QVariant &value,
                                         const QVariantMap &actor);
    bool executeAction(const QUuid &stateTypeId, const QVariant &value, const QVariantMap &actor = QVariantMap());
    bool fail(const QString &message);

    QTemporaryDir m_directory;
    PrivateSystemBus m_bus;
    EnergyManagerProcess m_energyManager;
    QProcess m_mailApi;
    QProcess m_zenqod;
    std::unique_ptr<JsonRpcTcpClient> m_rpc;
    bool m_zenqodLaunched = false;
    quint16 m_port = 0;
    quint16 m_mailPort = 0;
    QByteArray m_zenqodOutput;
    QByteArray m_zenqodMessages;
    QString m_mailCredential;
    QString m_chargerId;
    QString m_carId;
    QString m_errorString;
    QString m_zenqodLogRules = QStringLiteral("*.debug=false;*.info=false");
};

#endif // STACKPROCESSES_H
