/*
 * Runs the sessions service host as a child process and judges its lifetime by the service name on
 * a given bus. start() waits until the name is registered or the child exits. stop() closes the
 * child's standard input, which the host takes as the order to quit, then requires a clean exit
 * and the name's removal. The child's output goes straight to this process's streams.
 */
#include "sessionsserviceprocess.h"

#include <chargingsessionsdbusnames.h>
#include <childprocess.h>

#include <QDBusConnectionInterface>
#include <QTest>

SessionsServiceProcess::SessionsServiceProcess(const QString &program, int timeoutMs)
    : m_program(program),
      m_timeoutMs(timeoutMs)
{
    m_process.setProcessChannelMode(QProcess::ForwardedChannels);
    endWithParent(m_process);
}

void SessionsServiceProcess::setArguments(const QStringList &arguments)
{
    m_arguments = arguments;
}

bool SessionsServiceProcess::start(const QDBusConnection &bus)
{
    m_process.start(m_program, m_arguments);
    if (!m_process.waitForStarted(m_timeoutMs)) {
        qWarning("Cannot start the sessions service host: %s", qPrintable(m_process.errorString()));
        return false;
    }
    // The wait also ends when the child exits, so a crashing host fails at once; isOnBus is asked
    // again because either condition ends the wait.
    if (!QTest::qWaitFor([this, &bus] { return isOnBus(bus) || m_process.state() != QProcess::Running; },
                         m_timeoutMs) || !isOnBus(bus)) {
        qWarning("The sessions service did not come onto the bus");
        return false;
    }
    return true;
}

// A child that is not running counts as stopped. A child that ignores its closed input is stopped
// by force and reported as a failure.
bool SessionsServiceProcess::stop(const QDBusConnection &bus)
{
    if (m_process.state() == QProcess::NotRunning)
        return true;
    m_process.closeWriteChannel();
    if (!QTest::qWaitFor([this] { return m_process.state() == QProcess::NotRunning; }, m_timeoutMs)) {
        stopChildProcess(m_process, m_timeoutMs);
        qWarning("The sessions service host did not end when its input closed");
        return false;
    }
    if (m_process.exitStatus() != QProcess::NormalExit || m_process.exitCode() != 0) {
        qWarning("The sessions service host ended with exit code %d", m_process.exitCode());
        return false;
    }
    return QTest::qWaitFor([&bus] { return !isOnBus(bus); }, m_timeoutMs);
}

bool SessionsServiceProcess::isOnBus(const QDBusConnection &bus)
{
    return bus.interface()->isServiceRegistered(QLatin1String(ChargingSessionsDBusNames::serviceName)).value();
}
