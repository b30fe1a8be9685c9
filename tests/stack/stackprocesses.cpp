/*
 * Brings up and tears down a whole test stack inside a temporary directory: a bus, an energy
 * manager, a mail API process and the zenqod daemon. Tests then drive the stack over JSON-RPC,
 * D-Bus and files. start() brings the parts up in order, and the mail API's port and credential
 * are written into zenqod's settings before zenqod is launched. zenqod counts as up only once it
 * has printed its port and answered JSONRPC.Hello. Most calls report failure by returning false,
 * an empty value or -1, with the reason left in m_errorString through fail(). m_chargerId, set by
 * addChargerAndCar(), is the charger that most calls act on.
 */
#include "stackprocesses.h"

#include <childprocess.h>
#include <chargingsessionsdbusnames.h>
#include <simulatedintegrations.h>

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTcpServer>
#include <QTcpSocket>

#include <cstdio>
#include <QTimer>

namespace {

using S = SimulatedIntegrations;

// Upper bound for each graceful or forced stop of a child process.
const int stopTimeoutMs = 60000;
// Number of launches of the mail API and of zenqod to try. Another attempt is made only after the
// previous process ended early.
const int startAttempts = 3;
const QString mailDomainName = QStringLiteral("reports.stack.test");

// UUID text without braces, the form used for ids in JSON-RPC params and in the thing state file.
QString idText(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces);
}

// A port nobody listens on right now. Another process may take it before the
// caller does, so the caller retries with a fresh one when listening fails.
quint16 freePort()
{
    // The probe server closes when it goes out of scope, so the port is free again on return; 0
    // means listening failed.
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

// Spins the event loop until the process has news on one of its channels,
// ends, or the deadline passes.
void waitForProcessNews(QProcess &process, const QDeadlineTimer &deadline)
{
    QEventLoop loop;
    QTimer timeout;
    timeout.setSingleShot(true);
    QObject::connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(&process, &QProcess::readyReadStandardOutput, &loop, &QEventLoop::quit);
    QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
    // Each wait lasts at most 200 ms, so callers re-check their own condition several times a
    // second. An expired deadline gives a zero timeout, and the loop quits on its first turn.
    timeout.start(int(qMin<qint64>(deadline.remainingTime(), 200)));
    loop.exec();
}

bool canConnect(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    // One second per try; startMailApi() keeps trying until its own deadline passes.
    return socket.waitForConnected(1000);
}

}

StackProcesses::StackProcesses(QObject *parent) :
    QObject(parent),
    m_directory(QDir::tempPath() + QStringLiteral("/zenqo-stack-XXXXXX"))
{
    m_mailApi.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    endWithParent(m_mailApi);
    // zenqod's messages still reach the test's output, and a test can also
    // look for a warning among them.
    endWithParent(m_zenqod);
    connect(&m_zenqod, &QProcess::readyReadStandardError, this, [this] {
        const QByteArray messages = m_zenqod.readAllStandardError();
        m_zenqodMessages += messages;
        fwrite(messages.constData(), 1, size_t(messages.size()), stderr);
    });
    // A fresh credential for each stack. It is passed both on the mail API's command line and into
    // mailapi.conf, so the two sides agree.
    m_mailCredential = QStringLiteral("stack:") + QUuid::createUuid().toString(QUuid::Id128);
}

StackProcesses::~StackProcesses()
{
    // The RPC client goes first. zenqod then gets SIGKILL rather than a graceful stop, and after
    // that the mail API is stopped.
    m_rpc.reset();
    m_zenqod.kill();
    m_zenqod.waitForFinished(stopTimeoutMs);
    stopChildProcess(m_mailApi, stopTimeoutMs);
}

bool StackProcesses::start()
{
    // Cleared so that a success leaves no stale error. Each step below ends the chain on failure
    // with its own reason.
    m_errorString.clear();
    if (!m_directory.isValid())
        return fail(QStringLiteral("Cannot create a temporary directory: %1").arg(m_directory.errorString()));
    // The bus comes first, because zenqod and the tool processes get its address through
    // DBUS_SYSTEM_BUS_ADDRESS.
    if (!m_bus.start())
        return fail(m_bus.errorString());
    if (!m_energyManager.start())
        return fail(m_energyManager.errorString());
    // The mail API must be listening, and its port written to mailapi.conf, before zenqod starts.
    if (!startMailApi() || !writeMailApiConfiguration())
        return false;
    return startZenqod();
}

bool StackProcesses::stop()
{
    // Every part is stopped even when zenqod failed to stop. zenqod's reason is saved first and
    // reported in preference to the energy manager's.
    const bool zenqodStopped = stopZenqod();
    const QString zenqodError = m_errorString;
    stopChildProcess(m_mailApi, stopTimeoutMs);
    const bool energyManagerStopped = m_energyManager.stop();
    m_bus.stop();
    if (!zenqodStopped)
        return fail(zenqodError);
    return energyManagerStopped || fail(m_energyManager.errorString());
}

bool StackProcesses::startZenqod()
{
    if (isZenqodRunning())
        return fail(QStringLiteral("zenqod is running already"));
    // The same port keeps addresses the test handed out valid; when another
    // process has taken it meanwhile, any free one will do.
    quint16 port = m_port;
    // The first attempt reuses m_port, the port of the last run. Later attempts pass 0, and
    // waitForListeningPort() reads whichever port zenqod reports.
    for (int attempt = 0; attempt < startAttempts; ++attempt, port = 0) {
        if (!launchZenqod(port))
            return false;
        // Success requires that zenqod also answers over that port.
        if (waitForListeningPort())
            return waitForHello();
        // A zenqod that is still running has simply not reported its port in time, so it is not
        // relaunched; only one that exited is launched again.
        if (isZenqodRunning())
            return false;
    }
    return fail(QStringLiteral("zenqod exited while starting, %1 times (see its messages above)").arg(startAttempts));
}

bool StackProcesses::stopZenqod()
{
    m_rpc.reset();
    // A zenqod that went by itself has crashed (or a sanitizer ended it).
    const bool endedByItself = m_zenqodLaunched && !isZenqodRunning();
    m_zenqodLaunched = false;
    if (endedByItself) {
        return fail(QStringLiteral("zenqod ended by itself (exit status %1, code %2; see its messages above)")
                    .arg(int(m_zenqod.exitStatus())).arg(m_zenqod.exitCode()));
    }
    if (!isZenqodRunning())
        return true;
    stopChildProcess(m_zenqod, stopTimeoutMs);
    // After a graceful stop, anything other than a normal exit with code 0 counts as failure.
    if (m_zenqod.exitStatus() != QProcess::NormalExit || m_zenqod.exitCode() != 0) {
        return fail(QStringLiteral("zenqod did not exit cleanly (exit status %1, code %2; see its messages above)")
                    .arg(int(m_zenqod.exitStatus())).arg(m_zenqod.exitCode()));
    }
    return true;
}

bool StackProcesses::killZenqod()
{
    m_rpc.reset();
    // Clearing the launched flag keeps a later stopZenqod() from reporting this deliberate kill as
    // a crash.
    m_zenqodLaunched = false;
    if (!isZenqodRunning())
        return fail(QStringLiteral("zenqod is not running, there is nothing to kill (exit status %1, code %2)")
                    .arg(int(m_zenqod.exitStatus())).arg(m_zenqod.exitCode()));
    m_zenqod.kill();
    if (!m_zenqod.waitForFinished(stopTimeoutMs))
        return fail(QStringLiteral("zenqod did not go within %1 ms of SIGKILL").arg(stopTimeoutMs));
    return true;
}

bool StackProcesses::isZenqodRunning() const
{
    return m_zenqod.state() != QProcess::NotRunning;
}

JsonRpcTcpClient *StackProcesses::rpc()
{
    return m_rpc.get();
}

// Every failure returns an empty map with m_errorString set: no connection, no reply within
// callTimeoutMs, or a status other than "success". In the last case the whole reply goes into the
// message as compact JSON. On success only the reply's params map is returned.
QVariantMap StackProcesses::call(const QString &method, const QVariantMap &params)
{
    if (!m_rpc) {
        fail(QStringLiteral("%1: zenqod is not running").arg(method));
        return QVariantMap();
    }
    const QVariantMap reply = m_rpc->call(method, params, callTimeoutMs);
    if (reply.isEmpty()) {
        fail(QStringLiteral("%1: %2").arg(method, m_rpc->errorString()));
        return QVariantMap();
    }
    if (reply.value(QStringLiteral("status")).toString() != QLatin1String("success")) {
        fail(QStringLiteral("%1 failed: %2").arg(method, QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(reply))
                                                                              .toJson(QJsonDocument::Compact))));
        return QVariantMap();
    }
    return reply.value(QStringLiteral("params")).toMap();
}

bool StackProcesses::addChargerAndCar()
{
    // The ids are kept so that later state changes, reads and edits of the state file act on this
    // charger and car.
    m_chargerId = addCharger(S::evChargerRfidThingClassId, QStringLiteral("Garage wallbox"), QStringLiteral("WB-2026-0001"));
    if (m_chargerId.isEmpty())
        return false;
    m_carId = addCar(QStringLiteral("Family car"));
    return !m_carId.isEmpty() && assignCar(m_carId);
}

QString StackProcesses::chargerId() const
{
    return m_chargerId;
}

QString StackProcesses::carId() const
{
    return m_carId;
}

QString StackProcesses::addCar(const QString &name)
{
    // Returns an empty id on failure, with the reason set by addThing().
    return addThing({{QStringLiteral("thingClassId"), idText(S::carThingClassId)}, {QStringLiteral("name"), name}});
}

bool StackProcesses::assignCar(const QString &carId, const QString &chargerId)
{
    QDBusInterface energyManager(EnergyManagerProcess::serviceName(), EnergyManagerProcess::objectPath(),
                                 EnergyManagerProcess::interfaceName(), QDBusConnection::systemBus());
    energyManager.setTimeout(callTimeoutMs);
    // An empty chargerId means the charger from addChargerAndCar().
    const QVariantMap configuration{{QStringLiteral("evChargerId"), chargerId.isEmpty() ? m_chargerId : chargerId},
                                    {QStringLiteral("assignedCarId"), carId}};
    const QDBusMessage reply = energyManager.call(QStringLiteral("SetChargingConfiguration"), configuration);
    if (reply.type() != QDBusMessage::ReplyMessage)
        return fail(QStringLiteral("SetChargingConfiguration failed: %1").arg(reply.errorMessage()));
    // Success also requires the plugin to answer on the bus; see syncWithPlugin().
    return syncWithPlugin();
}

bool StackProcesses::openBusToOtherUsers()
{
    return m_bus.openToOtherUsers() || fail(QStringLiteral("Cannot open the bus to other users"));
}

QString StackProcesses::addFurtherChargerWithCar(const QString &name, const QString &serialNumber)
{
    // Uses the charger class without RFID, unlike addChargerAndCar(). Returns the new charger's
    // id, or an empty string if adding the charger, adding its car or assigning the car fails.
    const QString chargerId = addCharger(S::evChargerThingClassId, name, serialNumber);
    if (chargerId.isEmpty())
        return QString();
    const QString carId = addCar(name + QStringLiteral(" car"));
    if (carId.isEmpty() || !assignCar(carId, chargerId))
        return QString();
    return chargerId;
}

bool StackProcesses::configureReports(const QString &reporterName)
{
    const QVariantMap configuration{{QStringLiteral("reporterName"), reporterName},
                                    {QStringLiteral("reporterEmail"), QStringLiteral("reports@") + mailDomainName},
                                    {QStringLiteral("recipientEmails"), QStringList{QStringLiteral("owner@example.com")}}};
    const QVariantMap result = call(QStringLiteral("ChargingSessions.SetConfiguration"),
                                    {{QStringLiteral("configuration"), configuration}});
    const QString error = result.value(QStringLiteral("chargingSessionsError")).toString();
    // An empty result means call() failed and already set the reason, so that reason is not
    // overwritten here. Only a reply carrying another error code gets its own message.
    if (error != QLatin1String("ChargingSessionsErrorNoError"))
        return result.isEmpty() ? false : fail(QStringLiteral("ChargingSessions.SetConfiguration: %1").arg(error));
    return true;
}

bool StackProcesses::setChargerState(const QUuid &stateTypeId, const QVariant &value)
{
    return executeAction(stateTypeId, value);
}

bool StackProcesses::plugIn(bool pluggedIn)
{
    return setChargerState(S::evChargerPluggedInStateTypeId, pluggedIn);
}

bool StackProcesses::authorize(const QString &username, const QString &displayName, const QString &tagHash)
{
    // The three states are set in this order, and the first failure stops the rest.
    return setChargerState(S::evChargerAuthorizedUsernameStateTypeId, username)
            && setChargerState(S::evChargerAuthorizedDisplayNameStateTypeId, displayName)
            && setChargerState(S::evChargerAuthorizedTagHashStateTypeId, tagHash);
}

bool StackProcesses::enableCharging(bool enabled, const QString &actorUsername, const QString &actorDisplayName,
                                    const QString &sourceName)
{
    // Only this action carries an actor; the other state setters send none.
    return executeAction(S::evChargerChargingEnabledStateTypeId, enabled,
                         actor(actorUsername, actorDisplayName, sourceName));
}

bool StackProcesses::setMeterReading(double kWh)
{
    return setChargerState(S::evChargerTotalEnergyConsumedStateTypeId, kWh);
}

int StackProcesses::sendChargerState(const QUuid &stateTypeId, const QVariant &value, const QVariantMap &actor)
{
    return sendThingState(m_chargerId, stateTypeId, value, actor);
}

int StackProcesses::sendThingState(const QString &thingId, const QUuid &stateTypeId, const QVariant &value,
                                   const QVariantMap &actor)
{
    // Sends the action without checking any reply here. Returns what sendRequest() gives, or -1
    // when there is no connection to zenqod.
    return m_rpc ? m_rpc->sendRequest(QStringLiteral("Integrations.ExecuteAction"),
                                      thingActionParams(thingId, stateTypeId, value, actor))
                 : -1;
}

// Only non-empty members are added, so three empty strings give an empty map and the action then
// carries no actor keys.
QVariantMap StackProcesses::actor(const QString &username, const QString &displayName, const QString &sourceName)
{
    QVariantMap members;
    if (!username.isEmpty())
        members.insert(QStringLiteral("actorUsername"), username);
    if (!displayName.isEmpty())
        members.insert(QStringLiteral("actorDisplayName"), displayName);
    if (!sourceName.isEmpty())
        members.insert(QStringLiteral("sourceName"), sourceName);
    return members;
}

QVariant StackProcesses::chargerState(const QUuid &stateTypeId)
{
    const QVariantMap result = call(QStringLiteral("Integrations.GetThings"), {{QStringLiteral("thingId"), m_chargerId}});
    const QVariantList things = result.value(QStringLiteral("things")).toList();
    if (things.isEmpty()) {
        // When the query itself failed, m_errorString still holds call()'s reason.
        fail(QStringLiteral("The charger %1 is unknown to zenqod (%2)").arg(m_chargerId, m_errorString));
        return QVariant();
    }
    const QVariantList states = things.constFirst().toMap().value(QStringLiteral("states")).toList();
    for (const QVariant &state : states) {
        const QVariantMap map = state.toMap();
        // Ids are compared as QUuid values, so brace and letter case in the reply's text do not
        // matter.
        if (QUuid(map.value(QStringLiteral("stateTypeId")).toString()) == stateTypeId)
            return map.value(QStringLiteral("value"));
    }
    fail(QStringLiteral("The charger has no state %1").arg(idText(stateTypeId)));
    return QVariant();
}

bool StackProcesses::syncWithPlugin()
{
    QDBusMessage message = QDBusMessage::createMethodCall(QString::fromLatin1(ChargingSessionsDBusNames::serviceName),
                                                          QString::fromLatin1(ChargingSessionsDBusNames::objectPath),
                                                          QString::fromLatin1(ChargingSessionsDBusNames::interfaceName),
                                                          QStringLiteral("GetSessions"));
    // The arguments are an empty list, two zeros and three empty strings. Only the fact that a
    // reply arrives is used.
    message << QStringList() << qlonglong(0) << qlonglong(0) << QString() << QString() << QString();
    // An asynchronous call with a local event loop, so zenqod's stderr keeps being forwarded while
    // this waits.
    QDBusPendingCallWatcher watcher(QDBusConnection::systemBus().asyncCall(message, callTimeoutMs));
    QEventLoop loop;
    connect(&watcher, &QDBusPendingCallWatcher::finished, &loop, &QEventLoop::quit);
    // When the reply is already there, the loop is not entered.
    if (!watcher.isFinished())
        loop.exec();
    if (watcher.isError())
        return fail(QStringLiteral("GetSessions of the plugin failed: %1").arg(watcher.error().message()));
    return true;
}

bool StackProcesses::setPersistedChargerState(const QUuid &stateTypeId, const QVariant &value)
{
    // The file is edited only while zenqod is stopped, so zenqod is not writing it at the same
    // time.
    if (isZenqodRunning())
        return fail(QStringLiteral("The thing state file is zenqod's while it runs"));
    QFile file(thingStateFilePath());
    if (!file.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("Cannot read %1: %2").arg(file.fileName(), file.errorString()));
    // Unparseable JSON yields an empty object, which then fails below as holding no charger.
    QJsonObject content = QJsonDocument::fromJson(file.readAll()).object();
    file.close();

    QJsonArray things = content.value(QStringLiteral("things")).toArray();
    bool found = false;
    for (int i = 0; i < things.size(); ++i) {
        QJsonObject thing = things.at(i).toObject();
        if (thing.value(QStringLiteral("id")).toString() != m_chargerId)
            continue;
        QJsonObject states = thing.value(QStringLiteral("states")).toObject();
        // States are keyed by the state type id text: an existing value is replaced, a missing one
        // is added. Every thing with the charger's id is updated.
        states.insert(idText(stateTypeId), QJsonValue::fromVariant(value));
        thing.insert(QStringLiteral("states"), states);
        things.replace(i, thing);
        found = true;
    }
    if (!found)
        return fail(QStringLiteral("%1 holds no charger %2").arg(file.fileName(), m_chargerId));
    content.insert(QStringLiteral("things"), things);

    // QSaveFile writes to a temporary file and replaces the old one only on commit(), so a failed
    // write leaves things.json as it was.
    QSaveFile saved(thingStateFilePath());
    if (!saved.open(QIODevice::WriteOnly) || saved.write(QJsonDocument(content).toJson()) < 0 || !saved.commit())
        return fail(QStringLiteral("Cannot write %1: %2").arg(saved.fileName(), saved.errorString()));
    return true;
}

// Runs the chargingsessions tool against the stack's bus and returns its exit code. It returns -1,
// with m_errorString set, when the tool fails to start, crashes or runs past callTimeoutMs. Output
// is read only after the tool has finished.
int StackProcesses::runTool(const QStringList &arguments, QByteArray *output, QByteArray *errorOutput)
{
    QProcess tool;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), m_bus.address());
    tool.setProcessEnvironment(environment);
    endWithParent(tool);
    tool.start(QStringLiteral(ZENQO_CHARGINGSESSIONS_TOOL), arguments);
    QEventLoop loop;
    QTimer timeout;
    timeout.setSingleShot(true);
    connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
    connect(&tool, &QProcess::finished, &loop, &QEventLoop::quit);
    // errorOccurred also ends the wait, which covers a tool that cannot be started.
    connect(&tool, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
    timeout.start(callTimeoutMs);
    // A tool that already failed to start is not waited for.
    if (tool.state() != QProcess::NotRunning)
        loop.exec();
    if (tool.state() != QProcess::NotRunning || tool.exitStatus() != QProcess::NormalExit) {
        // A tool still running at the timeout is stopped before the error is reported.
        stopChildProcess(tool, stopTimeoutMs);
        fail(QStringLiteral("chargingsessions %1 did not finish: %2").arg(arguments.join(QLatin1Char(' ')), tool.errorString()));
        return -1;
    }
    if (output)
        *output = tool.readAllStandardOutput();
    if (errorOutput)
        *errorOutput = tool.readAllStandardError();
    return tool.exitCode();
}

QByteArray StackProcesses::zenqodMessages() const
{
    return m_zenqodMessages;
}

quint16 StackProcesses::port() const
{
    return m_port;
}

QString StackProcesses::busAddress() const
{
    return m_bus.address();
}

// With this directory at <tmp>/zenqod, the settings directory, the database and the thing file are
// <tmp>/zenqod/settings, <tmp>/zenqod/storage/charging-sessions.sqlite and
// <tmp>/zenqod/settings/things.json.
QString StackProcesses::dataDirectory() const
{
    return m_directory.filePath(QStringLiteral("zenqod"));
}

QString StackProcesses::settingsDirectory() const
{
    return dataDirectory() + QStringLiteral("/settings");
}

QString StackProcesses::sessionsDatabasePath() const
{
    return dataDirectory() + QStringLiteral("/storage/charging-sessions.sqlite");
}

QString StackProcesses::thingStateFilePath() const
{
    return settingsDirectory() + QStringLiteral("/things.json");
}

QString StackProcesses::mailSpoolDirectory() const
{
    return m_directory.filePath(QStringLiteral("spool"));
}

QString StackProcesses::mailDomain() const
{
    return mailDomainName;
}

QString StackProcesses::errorString() const
{
    return m_errorString;
}

bool StackProcesses::startMailApi()
{
    for (int attempt = 0; attempt < startAttempts; ++attempt) {
        // A fresh port on every attempt, since the previous one may have been taken between the
        // probe and the launch.
        m_mailPort = freePort();
        m_mailApi.start(QStringLiteral(ZENQO_MAILAPI_BINARY),
                        {QStringLiteral("--port"), QString::number(m_mailPort), QStringLiteral("--spool"),
                         mailSpoolDirectory(), QStringLiteral("--domain"), mailDomainName,
                         QStringLiteral("--credential"), m_mailCredential});
        if (!m_mailApi.waitForStarted(startTimeoutMs))
            return fail(QStringLiteral("Cannot start the mail API stand-in: %1").arg(m_mailApi.errorString()));
        // It says nothing when it listens; it does once a connection gets through.
        const QDeadlineTimer deadline(startTimeoutMs);
        // Tries to connect at least every 200 ms until the process accepts a connection, exits, or
        // the deadline passes.
        while (m_mailApi.state() == QProcess::Running && !deadline.hasExpired()) {
            if (canConnect(m_mailPort))
                return true;
            waitForProcessNews(m_mailApi, deadline);
        }
        // A process that is still running but not accepting connections ends the attempts. Only a
        // process that exited gets another port and another try.
        if (m_mailApi.state() == QProcess::Running)
            return fail(QStringLiteral("The mail API stand-in does not accept connections on port %1").arg(m_mailPort));
    }
    return fail(QStringLiteral("The mail API stand-in could not listen on any port (see its messages above)"));
}

bool StackProcesses::writeMailApiConfiguration()
{
    // This also creates the data directory tree that zenqod is started with.
    if (!QDir().mkpath(settingsDirectory()))
        return fail(QStringLiteral("Cannot create %1").arg(settingsDirectory()));
    const QString contents = QStringLiteral("[General]\nbaseUrl=http://127.0.0.1:%1\ndomain=%2\nsender=reports@%2\ncredential=%3\n")
            .arg(m_mailPort).arg(mailDomainName, m_mailCredential);
    // Truncate replaces any older file. Permissions are narrowed before the credential is written,
    // so the file never holds it while others may read it.
    QFile file(settingsDirectory() + QStringLiteral("/mailapi.conf"));
    // The plugin refuses the file unless only its owner may read it.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
            || !file.setPermissions(QFile::ReadOwner | QFile::WriteOwner)
            || file.write(contents.toUtf8()) < 0 || !file.flush()) {
        return fail(QStringLiteral("Cannot write %1: %2").arg(file.fileName(), file.errorString()));
    }
    return true;
}

bool StackProcesses::launchZenqod(quint16 port)
{
    // Temporary files of its own (report jobs among them): a zenqod killed in
    // the middle of a report leaves them behind, and they go with the stack's
    // directory instead of lingering where other test programs look.
    const QString temporaryDirectory = m_directory.filePath(QStringLiteral("tmp"));
    if (!QDir().mkpath(temporaryDirectory))
        return fail(QStringLiteral("Cannot create %1").arg(temporaryDirectory));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ZENQO_ENERGY_PLUGINS_EXTRA_PATH"), QStringLiteral(ZENQO_ENERGY_PLUGIN_DIR));
    environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), m_bus.address());
    environment.insert(QStringLiteral("TMPDIR"), temporaryDirectory);
    m_zenqod.setProcessEnvironment(environment);
    // Both buffers are cleared, so the port search and the messages a test inspects belong to this
    // run only.
    m_zenqodOutput.clear();
    m_zenqodMessages.clear();
    // A port of 0 is passed through as it is; the real port is taken from the listening line on
    // standard output.
    m_zenqod.start(QStringLiteral(ZENQO_ZENQOD_BINARY),
                   {QStringLiteral("--port"), QString::number(port), QStringLiteral("--data-dir"), dataDirectory(),
                    QStringLiteral("--log-rules"), m_zenqodLogRules});
    if (!m_zenqod.waitForStarted(startTimeoutMs))
        return fail(QStringLiteral("Cannot start zenqod: %1").arg(m_zenqod.errorString()));
    // Marks a launch that stopZenqod() expects to be still running; if zenqod has gone by then,
    // stopZenqod() reports a crash.
    m_zenqodLaunched = true;
    return true;
}

void StackProcesses::setZenqodLogRules(const QString &rules)
{
    m_zenqodLogRules = rules;
}

qint64 StackProcesses::zenqodProcessId() const
{
    // 0 when zenqod is not running.
    return isZenqodRunning() ? m_zenqod.processId() : 0;
}

bool StackProcesses::waitForListeningPort()
{
    const QRegularExpression listening(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)"));
    const QDeadlineTimer deadline(startTimeoutMs);
    while (!deadline.hasExpired()) {
        m_zenqodOutput += m_zenqod.readAllStandardOutput();
        const QRegularExpressionMatch match = listening.match(QString::fromUtf8(m_zenqodOutput));
        if (match.hasMatch()) {
            m_port = quint16(match.captured(1).toUInt());
            return true;
        }
        if (!isZenqodRunning())
            return fail(QStringLiteral("zenqod exited with code %1 while starting (see its messages above)")
                        .arg(m_zenqod.exitCode()));
        waitForProcessNews(m_zenqod, deadline);
    }
    return fail(QStringLiteral("zenqod did not say within %1 ms where it listens").arg(startTimeoutMs));
}

// zenqod listens before it loads the plugins and answers only afterwards, so
// the first answer means the plugin is in place.
bool StackProcesses::waitForHello()
{
    // Each call makes a new client, replacing any earlier one.
    m_rpc = std::make_unique<JsonRpcTcpClient>();
    if (!m_rpc->connectToServer(QHostAddress::LocalHost, m_port, startTimeoutMs))
        return fail(m_rpc->errorString());
    const QVariantMap reply = m_rpc->call(QStringLiteral("JSONRPC.Hello"), QVariantMap(), startTimeoutMs);
    if (reply.value(QStringLiteral("status")).toString() != QLatin1String("success"))
        return fail(QStringLiteral("zenqod does not answer JSONRPC.Hello: %1").arg(m_rpc->errorString()));
    return true;
}

QString StackProcesses::addCharger(const QUuid &thingClassId, const QString &name, const QString &serialNumber)
{
    // The serial number is the single thing param, keyed by the serial number param type id.
    const QVariantMap serialNumberParam{{QStringLiteral("paramTypeId"), idText(S::evChargerSerialNumberParamTypeId)},
                                        {QStringLiteral("value"), serialNumber}};
    return addThing({{QStringLiteral("thingClassId"), idText(thingClassId)}, {QStringLiteral("name"), name},
                     {QStringLiteral("thingParams"), QVariantList{serialNumberParam}}});
}

QString StackProcesses::addThing(const QVariantMap &params)
{
    const QVariantMap result = call(QStringLiteral("Integrations.AddThing"), params);
    const QString thingId = result.value(QStringLiteral("thingId")).toString();
    // An empty result means call() already set the reason; only a reply without a thingId gets the
    // thingError text.
    if (thingId.isEmpty() && !result.isEmpty())
        fail(QStringLiteral("Integrations.AddThing: %1").arg(result.value(QStringLiteral("thingError")).toString()));
    return thingId;
}

// Every writable state of a simulated thing has an action and a param of its own id.
QVariantMap StackProcesses::actionParams(const QUuid &stateTypeId, const QVariant &value, const QVariantMap &actor) const
{
    return thingActionParams(m_chargerId, stateTypeId, value, actor);
}

QVariantMap StackProcesses::thingActionParams(const QString &thingId, const QUuid &stateTypeId, const QVariant &value,
                                              const QVariantMap &actor)
{
    // Starts from the actor map, so actor keys sit beside thingId, actionTypeId and params, and an
    // actor key with one of those names is overwritten. For state id X and value true, params
    // holds one map with paramTypeId X and value true.
    QVariantMap params = actor;
    params.insert(QStringLiteral("thingId"), thingId);
    params.insert(QStringLiteral("actionTypeId"), idText(stateTypeId));
    params.insert(QStringLiteral("params"), QVariantList{QVariantMap{{QStringLiteral("paramTypeId"), idText(stateTypeId)},
                                                                     {QStringLiteral("value"), value}}});
    return params;
}

bool StackProcesses::executeAction(const QUuid &stateTypeId, const QVariant &value, const QVariantMap &actor)
{
    const QVariantMap result = call(QStringLiteral("Integrations.ExecuteAction"), actionParams(stateTypeId, value, actor));
    // call() has already recorded why it failed.
    if (result.isEmpty())
        return false;
    const QString thingError = result.value(QStringLiteral("thingError")).toString();
    // A call can succeed and still carry a thing error, which counts as failure here.
    if (thingError != QLatin1String("ThingErrorNoError"))
        return fail(QStringLiteral("Setting state %1 of the charger to %2: %3").arg(idText(stateTypeId), value.toString(),
                                                                                   thingError));
    return true;
}

bool StackProcesses::fail(const QString &message)
{
    // Always returns false, so callers can write "return fail(...)" or "x || fail(...)".
    m_errorString = message;
    return false;
}
