#ifndef PRIVATESYSTEMBUS_H
#define PRIVATESYSTEMBUS_H

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// A private "system bus" for one test program: a real dbus-daemon with a
// configuration of its own, listening on a socket in a temporary directory,
// with the rules of a real system bus (scripts/private-system-bus.conf.in,
// as run.sh starts it): no name is owned and no method called unless a
// policy file of the build tree's system.d opens it, and those open the
// services' names and methods to root, which the tests run as.
//
// start() points DBUS_SYSTEM_BUS_ADDRESS of this process at it. Qt reads that
// variable once, on the first QDBusConnection::systemBus() call of the process,
// so start the bus before anything touches the system bus (initTestCase, or
// before the QCoreApplication work begins). Child processes started afterwards
// inherit the variable and land on the same bus.
//
//     PrivateSystemBus bus;
//     QVERIFY2(bus.start(), qPrintable(bus.errorString()));
//
// The destructor stops the daemon and restores the previous value of the
// variable.
class PrivateSystemBus
{
public:
    PrivateSystemBus();
    ~PrivateSystemBus();

    PrivateSystemBus(const PrivateSystemBus &) = delete;
    PrivateSystemBus &operator=(const PrivateSystemBus &) = delete;

    // Starts dbus-daemon and waits (at most a few seconds) for its address.
    // Fails with errorString() set, e.g. when dbus-daemon is not installed.
    bool start();
    void stop();

    // Lets callers that run as another user reach the socket of the started
    // bus: its directory becomes searchable, not readable, for everybody.
    bool openToOtherUsers();

    bool isRunning() const;
    QString address() const;
    QString errorString() const;

private:
    bool writeConfiguration(const QString &configurationPath, const QString &socketPath);
    bool fail(const QString &message);

    QTemporaryDir m_directory;
    QProcess m_daemon;
    QString m_address;
    QString m_errorString;
    bool m_hadPreviousAddress = false;
    QByteArray m_previousAddress;
};

#endif // PRIVATESYSTEMBUS_H
