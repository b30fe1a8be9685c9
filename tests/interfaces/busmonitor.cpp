#include "busmonitor.h"

#include <childprocess.h>

#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QTest>

namespace {

const int startTimeoutMs = 10000;
const int markerTimeoutMs = 500;
const int stopTimeoutMs = 3000;

// A call the bus answers with an error; the number makes each one its own.
const char markerMember[] = "BusMonitorMarker";

}

BusMonitor::BusMonitor()
    : m_connection(QString())
{
    endWithParent(m_process);
    QObject::connect(&m_process, &QProcess::readyReadStandardOutput, &m_process, [this] {
        m_output += m_process.readAllStandardOutput();
    });
}

BusMonitor::~BusMonitor()
{
    stopChildProcess(m_process, stopTimeoutMs);
}

bool BusMonitor::start(const QDBusConnection &connection, QString *errorString)
{
    m_connection = connection;
    const QString rule = QStringLiteral("sender='%1'").arg(connection.baseService());
    m_process.start(QStringLiteral("dbus-monitor"), {QStringLiteral("--system"), rule});
    if (!m_process.waitForStarted(startTimeoutMs)) {
        *errorString = QStringLiteral("Cannot start dbus-monitor: %1").arg(m_process.errorString());
        return false;
    }
    // Markers sent before the monitor took its place go unseen; keep sending.
    const QDeadlineTimer deadline(startTimeoutMs);
    while (!deadline.hasExpired() && m_process.state() == QProcess::Running) {
        if (recordsMarker(markerTimeoutMs))
            return true;
    }
    *errorString = QStringLiteral("dbus-monitor did not record the messages of %1").arg(connection.baseService());
    return false;
}

QStringList BusMonitor::messagesSoFar()
{
    // The bus handles a connection's messages in order, so once the marker is
    // recorded, so is everything the connection sent before it.
    if (!recordsMarker(startTimeoutMs))
        return QStringList();

    QStringList headers;
    const QList<QByteArray> lines = m_output.split('\n');
    for (const QByteArray &line : lines) {
        if (!line.isEmpty() && !line.startsWith(' ') && !line.contains(markerMember))
            headers.append(QString::fromUtf8(line));
    }
    return headers;
}

bool BusMonitor::recordsMarker(int timeoutMs)
{
    const QString member = QLatin1String(markerMember) + QString::number(++m_markersSent);
    m_connection.call(QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                     QStringLiteral("/org/freedesktop/DBus"),
                                                     QStringLiteral("org.freedesktop.DBus"), member));
    // The number is followed by the end of the line, so marker 1 is not found in marker 10.
    const QByteArray recorded = QStringLiteral("member=%1\n").arg(member).toUtf8();
    return QTest::qWaitFor([this, &recorded] { return m_output.contains(recorded); }, timeoutMs);
}
