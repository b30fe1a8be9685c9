#include "privatesystembus.h"
#include "childprocess.h"
#include "testsupportlogging.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <pwd.h>
#include <unistd.h>

namespace {

const char addressVariable[] = "DBUS_SYSTEM_BUS_ADDRESS";
const int startTimeoutMs = 10000;
const int stopTimeoutMs = 3000;
// sun_path of a unix socket address holds 108 bytes including the terminator.
const int maximumSocketPathLength = 107;

QString currentUserName()
{
    const struct passwd *entry = getpwuid(getuid());
    return entry ? QString::fromLocal8Bit(entry->pw_name) : QString();
}

// Everything is allowed to the user running the tests; any other user is held
// to the usual system bus defaults (and cannot reach the socket anyway, its
// directory is private).
QByteArray configuration(const QString &socketPath, const QString &userName)
{
    const QString policyScope = userName.isEmpty()
            ? QStringLiteral("context=\"default\"")
            : QStringLiteral("user=\"%1\"").arg(userName.toHtmlEscaped());
    return QStringLiteral(
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n"
               "  <type>system</type>\n"
               "  <listen>unix:path=%1</listen>\n"
               "  <auth>EXTERNAL</auth>\n"
               "  <policy context=\"default\">\n"
               "    <deny own=\"*\"/>\n"
               "    <deny send_type=\"method_call\"/>\n"
               "    <allow send_destination=\"org.freedesktop.DBus\"/>\n"
               "  </policy>\n"
               "  <policy %2>\n"
               "    <allow own=\"*\"/>\n"
               "    <allow send_type=\"method_call\"/>\n"
               "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
               "    <allow receive_sender=\"*\"/>\n"
               "    <allow eavesdrop=\"true\"/>\n"
               "  </policy>\n"
               "</busconfig>\n")
            .arg(socketPath.toHtmlEscaped(), policyScope)
            .toUtf8();
}

}

PrivateSystemBus::PrivateSystemBus() :
    m_directory(QDir::tempPath() + QStringLiteral("/zenqo-bus-XXXXXX"))
{
    m_daemon.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    endWithParent(m_daemon);
}

PrivateSystemBus::~PrivateSystemBus()
{
    stop();
}

bool PrivateSystemBus::start()
{
    if (isRunning())
        return true;
    m_errorString.clear();

    const QString program = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (program.isEmpty())
        return fail(QStringLiteral("dbus-daemon was not found on PATH; install the Debian package \"dbus-daemon\""));
    if (!m_directory.isValid())
        return fail(QStringLiteral("Cannot create a temporary directory for the bus: %1").arg(m_directory.errorString()));

    const QString socketPath = m_directory.filePath(QStringLiteral("system_bus_socket"));
    if (socketPath.toLocal8Bit().size() > maximumSocketPathLength)
        return fail(QStringLiteral("The socket path %1 is too long for a unix socket; use a shorter TMPDIR").arg(socketPath));
    const QString configurationPath = m_directory.filePath(QStringLiteral("system-bus.conf"));
    if (!writeConfiguration(configurationPath, socketPath))
        return false;

    m_daemon.start(program, {QStringLiteral("--config-file=") + configurationPath, QStringLiteral("--nofork"),
                             QStringLiteral("--nopidfile"), QStringLiteral("--print-address")});
    if (!m_daemon.waitForStarted(startTimeoutMs))
        return fail(QStringLiteral("Cannot start %1: %2").arg(program, m_daemon.errorString()));

    const QDeadlineTimer deadline(startTimeoutMs);
    while (!m_daemon.canReadLine() && !deadline.hasExpired() && m_daemon.state() == QProcess::Running)
        m_daemon.waitForReadyRead(int(deadline.remainingTime()));
    const QString address = QString::fromLocal8Bit(m_daemon.readLine()).trimmed();
    if (address.isEmpty()) {
        stop();
        return fail(QStringLiteral("dbus-daemon did not report its address within %1 ms (see its messages above)")
                    .arg(startTimeoutMs));
    }

    m_address = address;
    m_hadPreviousAddress = qEnvironmentVariableIsSet(addressVariable);
    m_previousAddress = qgetenv(addressVariable);
    qputenv(addressVariable, m_address.toLocal8Bit());
    qCDebug(dcTestSupport) << "Private system bus at" << m_address;
    return true;
}

void PrivateSystemBus::stop()
{
    stopChildProcess(m_daemon, stopTimeoutMs);
    if (m_address.isEmpty())
        return;
    m_address.clear();
    if (m_hadPreviousAddress)
        qputenv(addressVariable, m_previousAddress);
    else
        qunsetenv(addressVariable);
}

bool PrivateSystemBus::isRunning() const
{
    return m_daemon.state() == QProcess::Running && !m_address.isEmpty();
}

QString PrivateSystemBus::address() const
{
    return m_address;
}

QString PrivateSystemBus::errorString() const
{
    return m_errorString;
}

bool PrivateSystemBus::writeConfiguration(const QString &configurationPath, const QString &socketPath)
{
    QFile file(configurationPath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
            || file.write(configuration(socketPath, currentUserName())) < 0 || !file.flush()) {
        return fail(QStringLiteral("Cannot write the bus configuration %1: %2").arg(configurationPath, file.errorString()));
    }
    return true;
}

bool PrivateSystemBus::fail(const QString &message)
{
    m_errorString = message;
    qCWarning(dcTestSupport) << message;
    return false;
}
