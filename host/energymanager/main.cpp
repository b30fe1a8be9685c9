/*
 * Runs the energy manager service as a command-line program. It parses the options, loads the
 * state file and applies the --fail-charging-states switch. It then publishes the service on the
 * system bus and runs the event loop until SIGTERM or SIGINT quits it. The state is loaded before
 * publishing, so no client sees the lists before the file is read. Usage errors exit with 2 and
 * runtime failures with 1.
 */
#include "energymanageradaptor.h"
#include "energymanagerlogging.h"
#include "energymanagerservice.h"
#include "terminationsignalwatcher.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDBusConnection>

#include <cstdio>

namespace {

// Usage errors print the message plus a hint to --help and give exit code 2.
int failUsage(const QString &message)
{
    std::fprintf(stderr, "zenqo-energymanager: %s\nTry 'zenqo-energymanager --help'.\n", qPrintable(message));
    return 2;
}

// Failures of loading or publishing print only the message and give exit code 1.
int fail(const QString &message)
{
    std::fprintf(stderr, "zenqo-energymanager: %s\n", qPrintable(message));
    return 1;
}

}

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    // Created right after the application and before anything else, as the watcher requires, so
    // the two signals are blocked before any thread starts.
    TerminationSignalWatcher terminationWatcher;
    QObject::connect(&terminationWatcher, &TerminationSignalWatcher::terminationRequested, &application, [](int signalNumber) {
        qCInfo(dcEnergyManagerService) << "Stopping on signal" << signalNumber;
        // Quitting makes exec() return, so main returns normally and the service and the watcher
        // are destroyed on the way out.
        QCoreApplication::quit();
    });
    QCoreApplication::setApplicationName(QStringLiteral("zenqo-energymanager"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
            "Stand-in energy manager service \"io.zenqo.energymanager\" on the system bus "
            "(DBUS_SYSTEM_BUS_ADDRESS selects the bus)."));
    parser.addHelpOption();
    const QCommandLineOption stateFileOption(QStringLiteral("state-file"),
            QStringLiteral("JSON file that keeps the charging configurations and states (required)."),
            QStringLiteral("path"));
    const QCommandLineOption failStatesOption(QStringLiteral("fail-charging-states"),
            QStringLiteral("Answer \"chargingStates\" with an error until SetFailChargingStates(false)."));
    parser.addOption(stateFileOption);
    parser.addOption(failStatesOption);

    // parse() rather than process(), so a bad option returns here with code 2 instead of the
    // parser ending the program; help is therefore handled by hand below.
    if (!parser.parse(application.arguments()))
        return failUsage(parser.errorText());
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(0);
    if (!parser.positionalArguments().isEmpty())
        return failUsage(QStringLiteral("Unexpected argument: %1").arg(parser.positionalArguments().first()));
    // An empty value, as from --state-file=, is rejected like a missing option.
    if (parser.value(stateFileOption).isEmpty())
        return failUsage(QStringLiteral("--state-file PATH is required"));

    EnergyManagerService service(parser.value(stateFileOption));
    QString errorMessage;
    if (!service.load(&errorMessage))
        return fail(errorMessage);
    // The switch is always set, to false when the option is absent.
    service.setFailChargingStates(parser.isSet(failStatesOption));

    if (!EnergyManagerAdaptor::publish(&service, QDBusConnection::systemBus(), &errorMessage))
        return fail(errorMessage);

    // Returns once the termination handler quits the loop.
    return application.exec();
}
