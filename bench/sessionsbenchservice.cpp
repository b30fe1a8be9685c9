// The charging sessions service in a process of its own, as the host runs it,
// for benchgetsessions: a manager over the store file of the given data
// directory, with the service on the system bus of its environment (the
// benchmark's private bus). It prints "ready" and the store's file once the
// service is registered, and runs until it is terminated.

#include "chargingsessionsdatabase.h"
#include "chargingsessionsdbusinterface.h"
#include "chargingsessionsdbusnames.h"
#include "chargingsessionsmanager.h"
#include "zenqosettings.h"
#include "zenqothingmanager.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QLoggingCategory>
#include <QTextStream>

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("GetSessions service for benchgetsessions"));
    parser.addHelpOption();
    parser.addOption({ QStringLiteral("data-dir"), QStringLiteral("The host's data directory; the store is its storage/charging-sessions.sqlite."), QStringLiteral("path") });
    parser.addOption({ QStringLiteral("debug"), QStringLiteral("Keep the plugin's debug output enabled.") });
    parser.process(application);

    QTextStream out(stdout);
    if (!parser.isSet(QStringLiteral("data-dir"))) {
        out << "error: --data-dir is missing" << Qt::endl;
        return 1;
    }
    // As on a production host, where a debug line per query would be part of
    // every call.
    if (!parser.isSet(QStringLiteral("debug")))
        QLoggingCategory::setFilterRules(QStringLiteral("ChargingSessions.debug=false"));
    ZenqoSettings::setDataDirectory(parser.value(QStringLiteral("data-dir")));

    // No things: the service only needs the manager's store.
    ZenqoThingManager thingManager{QString()};
    ChargingSessionsManager manager(nullptr, &thingManager);
    ChargingSessionsDBusInterface interface(&manager);

    const QDBusConnectionInterface *bus = QDBusConnection::systemBus().interface();
    if (!bus || !bus->isServiceRegistered(QLatin1String(ChargingSessionsDBusNames::serviceName)).value()) {
        out << "error: the service is not registered on the bus" << Qt::endl;
        return 1;
    }
    out << "ready " << manager.database()->databaseName() << Qt::endl;
    return application.exec();
}
