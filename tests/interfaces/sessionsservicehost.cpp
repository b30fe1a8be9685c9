#include "sessionfixture.h"

#include <chargingsessionsdatabase.h>
#include <chargingsessionsdbusinterface.h>
#include <chargingsessionsmanager.h>
#include <trackingtesthost.h>

#include <zenqosettings.h>

#include <QCoreApplication>
#include <QDir>
#include <QSocketNotifier>

#include <unistd.h>

// The charging sessions service in a process of its own, as zenqod runs it,
// over a store holding the session fixture, for the tests of its client.
// "--import N" adds N large sessions (SessionFixture::writeMany), more than
// one reply carries. It runs on the system bus of its environment until its standard input
// closes, and then ends cleanly, so sanitizer reports reach its exit code.
static int serve(QCoreApplication &application)
{
    TrackingTestHost host;
    host.reset();
    ChargingSessionsManager *manager = host.createManager();
    if (!SessionFixture::write(manager->database()))
        return 1;
    const QStringList arguments = application.arguments();
    const qsizetype import = arguments.indexOf(QStringLiteral("--import"));
    if (import > 0 && !SessionFixture::writeMany(manager->database()->databaseName(),
                                                 arguments.value(import + 1).toInt(), SessionFixture::largeTextLength))
        return 1;
    ChargingSessionsDBusInterface interface(manager);

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &application, [&input] {
        char buffer[256];
        if (::read(STDIN_FILENO, buffer, sizeof(buffer)) <= 0) {
            input.setEnabled(false);
            QCoreApplication::quit();
        }
    });
    return application.exec();
}

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("zenqo-test"));
    // Several test programs run service hosts, perhaps at the same time: each
    // process keeps its settings and store apart and removes them at the end.
    QCoreApplication::setApplicationName(QStringLiteral("sessionsservicehost-%1").arg(QCoreApplication::applicationPid()));

    const int exitCode = serve(application);
    const QDir storage(ZenqoSettings::storagePath());
    QDir(storage.absoluteFilePath(QStringLiteral(".."))).removeRecursively();
    return exitCode;
}
