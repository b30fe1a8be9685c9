/*
 * Runs the service binary as a QProcess and judges its state by whether its bus name is owned. One
 * QDBusServiceWatcher, made on the first start(), writes m_serviceOnBus from its owner-change
 * signal. waitForService spins a local event loop until that flag matches the wanted value, the
 * process ends or a timer runs out. m_started marks a run whose exit stop() must check, and each
 * failure goes through fail(), which keeps the message for errorString() and logs it.
 */
#include "energymanagerprocess.h"
#include "childprocess.h"
#include "testsupportlogging.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusServiceWatcher>
#include <QEventLoop>
#include <QTimer>

namespace {

const int startTimeoutMs = 15000;
const int stopTimeoutMs = 5000;

}

// m_directory is declared before m_stateFilePath, so the temporary directory already exists when
// this initializer asks it for a path.
EnergyManagerProcess::EnergyManagerProcess(const QString &stateFilePath) :
    m_stateFilePath(stateFilePath.isEmpty() ? m_directory.filePath(QStringLiteral("energymanager.json")) : stateFilePath)
{
    // The child's output goes to the test's own output, which the failure messages point to as
    // "its messages above".
    m_process.setProcessChannelMode(QProcess::ForwardedChannels);
    endWithParent(m_process);
}

EnergyManagerProcess::~EnergyManagerProcess()
{
    // Kills at once, without the SIGTERM grace period and exit check that stop() gives.
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(stopTimeoutMs);
    }
}

bool EnergyManagerProcess::start(const QStringList &extraArguments)
{
    m_errorString.clear();
    if (isRunning())
        return fail(QStringLiteral("The energy manager is running already"));
    // The watcher must be in place before the process starts, or the name could appear before
    // anything listens for it.
    if (!watchService())
        return false;

    m_process.start(binaryPath(), QStringList{QStringLiteral("--state-file"), m_stateFilePath} + extraArguments);
    if (!m_process.waitForStarted(startTimeoutMs))
        return fail(QStringLiteral("Cannot start %1: %2").arg(binaryPath(), m_process.errorString()));
    m_started = true;
    if (!waitForService(true, startTimeoutMs)) {
        // Read before stop(), which would otherwise end a still-running process and change its
        // exit state.
        const bool exited = m_process.state() == QProcess::NotRunning;
        const int exitCode = m_process.exitCode();
        // Any message that stop() records here is then replaced by the start failure below.
        stop();
        return fail(exited ? QStringLiteral("The energy manager exited with code %1 before taking its name (see its messages above)")
                                 .arg(exitCode)
                           : QStringLiteral("The energy manager did not take its name within %1 ms").arg(startTimeoutMs));
    }
    qCDebug(dcTestSupport) << "Energy manager running, state file" << m_stateFilePath;
    return true;
}

bool EnergyManagerProcess::stop()
{
    const bool wasStarted = m_started;
    // Cleared first, so a second stop() after a bad exit does not report that exit again.
    m_started = false;
    stopChildProcess(m_process, stopTimeoutMs);
    // The service ends cleanly on SIGTERM; anything else (a crash, a sanitizer
    // report) is a failure, also when it happened before stop() was called.
    if (wasStarted && (m_process.exitStatus() != QProcess::NormalExit || m_process.exitCode() != 0)) {
        // The result is ignored: this only lets m_serviceOnBus drop to false, so a later start()
        // waits for a fresh registration.
        waitForService(false, stopTimeoutMs);
        return fail(QStringLiteral("The energy manager did not exit cleanly (exit code %1, see its messages above)")
                    .arg(m_process.exitCode()));
    }
    // Without a watcher, start() never got past watchService, so there is no name to wait for.
    if (m_watcher && !waitForService(false, stopTimeoutMs))
        return fail(QStringLiteral("The name %1 is still on the bus after the energy manager stopped").arg(serviceName()));
    return true;
}

bool EnergyManagerProcess::isRunning() const
{
    return m_process.state() != QProcess::NotRunning;
}

QString EnergyManagerProcess::stateFilePath() const
{
    return m_stateFilePath;
}

QString EnergyManagerProcess::errorString() const
{
    return m_errorString;
}

QString EnergyManagerProcess::binaryPath()
{
    return QStringLiteral(ZENQO_ENERGYMANAGER_BINARY);
}

QString EnergyManagerProcess::serviceName()
{
    return QStringLiteral("io.zenqo.energymanager");
}

QString EnergyManagerProcess::objectPath()
{
    return QStringLiteral("/io/zenqo/energymanager");
}

QString EnergyManagerProcess::interfaceName()
{
    return QStringLiteral("io.zenqo.energymanager");
}

bool EnergyManagerProcess::watchService()
{
    if (m_watcher)
        return true;
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected() || !bus.interface())
        return fail(QStringLiteral("This process has no system bus: %1").arg(bus.lastError().message()));

    // One watcher for the whole lifetime: its match rule is in place long before
    // any change, so it sees each change together with the test's own watchers.
    m_watcher = std::make_unique<QDBusServiceWatcher>(serviceName(), bus, QDBusServiceWatcher::WatchForOwnerChange);
    // The watcher is the context object, so the connection ends with the watcher, which this
    // object owns.
    QObject::connect(m_watcher.get(), &QDBusServiceWatcher::serviceOwnerChanged, m_watcher.get(),
                     [this](const QString &, const QString &, const QString &newOwner) {
        m_serviceOnBus = !newOwner.isEmpty();
    });
    // Queried after the connection is made, so a change right after the query still reaches the
    // lambda.
    m_serviceOnBus = bus.interface()->isServiceRegistered(serviceName()).value();
    if (m_serviceOnBus)
        return fail(QStringLiteral("Another process owns %1 on this bus already").arg(serviceName()));
    return true;
}

bool EnergyManagerProcess::waitForService(bool registered, int timeoutMs)
{
    QEventLoop loop;
    QTimer timeout;
    timeout.setSingleShot(true);
    QObject::connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(m_watcher.get(), &QDBusServiceWatcher::serviceOwnerChanged, &loop, &QEventLoop::quit);
    QObject::connect(&m_process, &QProcess::finished, &loop, &QEventLoop::quit);

    timeout.start(timeoutMs);
    // When waiting for the name to appear, a dead process ends the wait at once. When waiting for
    // the name to go, the wait goes on after the exit, since the bus drops the name only
    // afterwards.
    while (m_serviceOnBus != registered && timeout.isActive() && (!registered || isRunning()))
        loop.exec();
    // Other receivers of the same bus signal may still have it queued.
    QCoreApplication::processEvents();
    return m_serviceOnBus == registered;
}

bool EnergyManagerProcess::fail(const QString &message)
{
    m_errorString = message;
    qCWarning(dcTestSupport) << message;
    return false;
}
