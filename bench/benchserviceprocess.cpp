/*
 * Starts the service as a child process and blocks until its first line on standard output
 * announces it. storeFileOfDataDirectory fixes where the store file lies in a data directory. The
 * service must print a line beginning "ready " followed by the path of the store it opened.
 * Anything else, the service exiting, or two minutes without a line ends the benchmark through
 * fail.
 */
#include "benchserviceprocess.h"

#include "benchsupport.h"
#include "childprocess.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>

namespace {

// One limit in ms, used both for the process start and for the wait on the ready line.
const int serviceStartTimeoutMs = 120000;

}

QString BenchSupport::storeFileOfDataDirectory(const QString &dataDirectory)
{
    const QString storagePath = dataDirectory + QStringLiteral("/storage");
    if (!QDir().mkpath(storagePath))
        fail(QStringLiteral("cannot create %1").arg(storagePath));
    return storagePath + QStringLiteral("/charging-sessions.sqlite");
}

QString BenchSupport::startBenchService(QProcess *service, const QString &program, const QString &dataDirectory,
                                        bool debug)
{
    QStringList arguments { QStringLiteral("--data-dir"), dataDirectory };
    if (debug)
        arguments << QStringLiteral("--debug");
    // Only standard error goes to the terminal; standard output stays readable here, which the
    // ready-line handshake below depends on.
    service->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    endWithParent(*service);
    service->start(program, arguments);
    if (!service->waitForStarted(serviceStartTimeoutMs))
        fail(QStringLiteral("cannot start the service: %1").arg(service->errorString()));
    QElapsedTimer waited;
    waited.start();
    // Polls in 100 ms steps and checks the process state first, so a service that dies stops the
    // wait at once instead of running out the timeout.
    while (!service->canReadLine()) {
        if (service->state() != QProcess::Running || waited.elapsed() > serviceStartTimeoutMs)
            fail(QStringLiteral("the service did not start"));
        service->waitForReadyRead(100);
    }
    const QString line = QString::fromLocal8Bit(service->readLine()).trimmed();
    if (!line.startsWith(QLatin1String("ready ")))
        fail(QStringLiteral("the service says: %1").arg(line));
    // Drops the six characters of "ready ", so "ready /d/storage/x.sqlite" returns
    // "/d/storage/x.sqlite".
    return line.mid(6);
}
