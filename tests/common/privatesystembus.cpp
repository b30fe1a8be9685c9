/*
 * Starts dbus-daemon from a configuration that it writes into a fresh temporary directory, and
 * reads the address the daemon prints as its first line of output. It exports that address in
 * DBUS_SYSTEM_BUS_ADDRESS after saving any earlier value. stop() ends the daemon and puts the
 * variable back, and the destructor calls it. Each failure goes through fail(), which keeps the
 * message for errorString() and logs it.
 */
#include "privatesystembus.h"
#include "childprocess.h"
#include "testsupportlogging.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QStandardPaths>

namespace {

const char addressVariable[] = "DBUS_SYSTEM_BUS_ADDRESS";
const int startTimeoutMs = 10000;
const int stopTimeoutMs = 3000;
// sun_path of a unix socket address holds 108 bytes including the terminator.
const int maximumSocketPathLength = 107;

// The configuration is shared with run.sh; see the template for its rules.
QByteArray configuration(const QByteArray &configurationTemplate, const QString &socketPath)
{
    // Both values are HTML-escaped before they go into the template, so a path holding & or <
    // cannot break its markup; /tmp/a&b goes in as /tmp/a&amp;b.
    return QString::fromUtf8(configurationTemplate)
            .replace(QLatin1String("@SOCKET_PATH@"), socketPath.toHtmlEscaped())
            .replace(QLatin1String("@POLICY_DIR@"), QStringLiteral(ZENQO_DBUS_POLICY_DIR).toHtmlEscaped())
            .toUtf8();
}

}

// QTemporaryDir replaces the XXXXXX with random characters, under QDir::tempPath(), which follows
// TMPDIR.
PrivateSystemBus::PrivateSystemBus() :
    m_directory(QDir::tempPath() + QStringLiteral("/zenqo-bus-XXXXXX"))
{
    // Only stderr is forwarded; stdout stays with the process so start() can read the address line
    // from it.
    m_daemon.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    endWithParent(m_daemon);
}

PrivateSystemBus::~PrivateSystemBus()
{
    stop();
}

bool PrivateSystemBus::start()
{
    // Returns true when the bus is already running, and leaves any older errorString() in place.
    if (isRunning())
        return true;
    m_errorString.clear();

    const QString program = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (program.isEmpty())
        return fail(QStringLiteral("dbus-daemon was not found on PATH; install the Debian package \"dbus-daemon\""));
    if (!m_directory.isValid())
        return fail(QStringLiteral("Cannot create a temporary directory for the bus: %1").arg(m_directory.errorString()));

    const QString socketPath = m_directory.filePath(QStringLiteral("system_bus_socket"));
    // The path is TMPDIR plus 35 bytes, so with /tmp it is 39 bytes, and a TMPDIR longer than 72
    // bytes fails here.
    if (socketPath.toLocal8Bit().size() > maximumSocketPathLength)
        return fail(QStringLiteral("The socket path %1 is too long for a unix socket; use a shorter TMPDIR").arg(socketPath));
    const QString configurationPath = m_directory.filePath(QStringLiteral("system-bus.conf"));
    if (!writeConfiguration(configurationPath, socketPath))
        return false;

    // --nofork keeps the daemon itself as the child that stopChildProcess ends, and
    // --print-address makes it write the bus address to stdout.
    m_daemon.start(program, {QStringLiteral("--config-file=") + configurationPath, QStringLiteral("--nofork"),
                             QStringLiteral("--nopidfile"), QStringLiteral("--print-address")});
    if (!m_daemon.waitForStarted(startTimeoutMs))
        return fail(QStringLiteral("Cannot start %1: %2").arg(program, m_daemon.errorString()));

    const QDeadlineTimer deadline(startTimeoutMs);
    // Waits for a whole line, and gives up when the deadline passes or the daemon exits.
    while (!m_daemon.canReadLine() && !deadline.hasExpired() && m_daemon.state() == QProcess::Running)
        m_daemon.waitForReadyRead(int(deadline.remainingTime()));
    const QString address = QString::fromLocal8Bit(m_daemon.readLine()).trimmed();
    if (address.isEmpty()) {
        // m_address is still empty here, so stop() ends the daemon without touching the
        // environment variable.
        stop();
        return fail(QStringLiteral("dbus-daemon did not report its address within %1 ms (see its messages above)")
                    .arg(startTimeoutMs));
    }

    m_address = address;
    // The earlier value is saved before it is overwritten, so stop() can restore it, or unset the
    // variable when there was none.
    m_hadPreviousAddress = qEnvironmentVariableIsSet(addressVariable);
    m_previousAddress = qgetenv(addressVariable);
    qputenv(addressVariable, m_address.toLocal8Bit());
    qCDebug(dcTestSupport) << "Private system bus at" << m_address;
    return true;
}

void PrivateSystemBus::stop()
{
    stopChildProcess(m_daemon, stopTimeoutMs);
    // An empty address means start() never set the variable, so there is nothing to restore.
    if (m_address.isEmpty())
        return;
    m_address.clear();
    if (m_hadPreviousAddress)
        qputenv(addressVariable, m_previousAddress);
    else
        qunsetenv(addressVariable);
}

bool PrivateSystemBus::openToOtherUsers()
{
    // Works only after a successful start. The directory gets mode 0711, so other users can reach
    // the socket by its known name without being able to list the directory.
    return !m_address.isEmpty()
            && QFile::setPermissions(m_directory.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                     | QFile::ExeGroup | QFile::ExeOther);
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
    // Without the policy files the bus would start and refuse every service.
    const QString policyDirectory = QStringLiteral(ZENQO_DBUS_POLICY_DIR);
    if (!QDir(policyDirectory).exists())
        return fail(QStringLiteral("The bus policy directory %1 does not exist; build the project first").arg(policyDirectory));
    QFile templateFile(QStringLiteral(ZENQO_PRIVATE_BUS_CONFIG_TEMPLATE));
    if (!templateFile.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("Cannot read the bus configuration template %1: %2")
                    .arg(templateFile.fileName(), templateFile.errorString()));
    const QByteArray contents = configuration(templateFile.readAll(), socketPath);

    QFile file(configurationPath);
    // The flush is checked too, so a write that fails only when buffered data reaches the disk is
    // still reported.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(contents) < 0 || !file.flush()) {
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
