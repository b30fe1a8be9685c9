#ifndef ENERGYMANAGERPROCESS_H
#define ENERGYMANAGERPROCESS_H

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

class QDBusServiceWatcher;

// Runs the stand-in energy manager service (zenqo-energymanager, built in this
// tree) as a child process on the system bus of this process, which is
// normally a PrivateSystemBus started before.
//
// The service keeps its state in a file of a temporary directory owned by this
// object (or in the file given to the constructor), so stop() and start()
// again simulate a restart of the service with its data kept.
//
//     EnergyManagerProcess energyManager;
//     QVERIFY2(energyManager.start(), qPrintable(energyManager.errorString()));
//     ... QDBusConnection::systemBus() now sees "io.zenqo.energymanager" ...
//     QVERIFY(energyManager.stop());     // the name has left the bus on return
//
// start() and stop() spin the event loop of the calling thread while they wait
// (bounded), so service watchers of the test see the name come and go before
// they return.
class EnergyManagerProcess
{
public:
    explicit EnergyManagerProcess(const QString &stateFilePath = QString());
    ~EnergyManagerProcess();

    EnergyManagerProcess(const EnergyManagerProcess &) = delete;
    EnergyManagerProcess &operator=(const EnergyManagerProcess &) = delete;

    // Starts the service with any extra program options (for example
    // "--fail-charging-states") and waits until its name is on the bus.
    bool start(const QStringList &extraArguments = QStringList());
    // Terminates the service and waits until its name has left the bus. Fails
    // when the service does not exit cleanly (crash, sanitizer report).
    bool stop();

    bool isRunning() const;
    QString stateFilePath() const;
    QString errorString() const;

    static QString binaryPath();
    static QString serviceName();
    static QString objectPath();
    static QString interfaceName();

private:
    bool watchService();
    bool waitForService(bool registered, int timeoutMs);
    bool fail(const QString &message);

    QTemporaryDir m_directory;
    QString m_stateFilePath;
    QProcess m_process;
    std::unique_ptr<QDBusServiceWatcher> m_watcher;
    bool m_serviceOnBus = false;
    bool m_started = false;
    QString m_errorString;
};

#endif // ENERGYMANAGERPROCESS_H
