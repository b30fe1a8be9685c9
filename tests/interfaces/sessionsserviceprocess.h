#ifndef SESSIONSSERVICEPROCESS_H
#define SESSIONSSERVICEPROCESS_H

#include <QDBusConnection>
#include <QProcess>
#include <QString>
#include <QStringList>

// The sessions service host (sessionsservicehost) as a child process, for the
// tests of the service's callers. The host serves on the system bus of this
// program's environment; the connection given to start() and stop() is the
// one that watches it come and go there.
class SessionsServiceProcess
{
public:
    // Each wait is bounded by timeoutMs.
    SessionsServiceProcess(const QString &program, int timeoutMs);

    SessionsServiceProcess(const SessionsServiceProcess &) = delete;
    SessionsServiceProcess &operator=(const SessionsServiceProcess &) = delete;

    // For the next start().
    void setArguments(const QStringList &arguments);

    // Returns once the service is on the bus.
    bool start(const QDBusConnection &bus = QDBusConnection::systemBus());
    // Ends the service the way that lets it shut down cleanly; it has to.
    bool stop(const QDBusConnection &bus = QDBusConnection::systemBus());

    static bool isOnBus(const QDBusConnection &bus = QDBusConnection::systemBus());

private:
    QString m_program;
    QStringList m_arguments;
    int m_timeoutMs;
    QProcess m_process;
};

#endif // SESSIONSSERVICEPROCESS_H
