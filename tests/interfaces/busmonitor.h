#ifndef BUSMONITOR_H
#define BUSMONITOR_H

#include <QByteArray>
#include <QDBusConnection>
#include <QProcess>
#include <QStringList>

// dbus-monitor on the system bus of this process, recording every message one
// connection sends. A monitor sees each message as it reaches the bus, also
// one the bus then refuses to deliver, such as a second reply to a call that
// has had its answer already. Needs the rights of the bus's owner.
class BusMonitor
{
public:
    BusMonitor();
    ~BusMonitor();

    BusMonitor(const BusMonitor &) = delete;
    BusMonitor &operator=(const BusMonitor &) = delete;

    // Returns once the monitor records the connection's messages (bounded wait).
    bool start(const QDBusConnection &connection, QString *errorString);

    // The header lines ("method return time=... sender=... -> destination=...")
    // of everything the connection has sent so far, in the order the bus
    // received them.
    QStringList messagesSoFar();

private:
    bool recordsMarker(int timeoutMs);

    QDBusConnection m_connection;
    QProcess m_process;
    QByteArray m_output;
    int m_markersSent = 0;
};

#endif // BUSMONITOR_H
