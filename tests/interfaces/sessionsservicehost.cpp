#include "sessionfixture.h"

#include <chargingsessionsdbusinterface.h>
#include <chargingsessionsmanager.h>
#include <trackingtesthost.h>

#include <QCoreApplication>
#include <QSocketNotifier>

#include <unistd.h>

// The charging sessions service in a process of its own, as zenqod runs it,
// over a store holding the session fixture, for the tests of its client.
// It runs on the system bus of its environment until its standard input
// closes, and then ends cleanly, so sanitizer reports reach its exit code.
int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("zenqo-test"));

    TrackingTestHost host;
    host.reset();
    ChargingSessionsManager *manager = host.createManager();
    if (!SessionFixture::write(manager->database()))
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
