/*
 * Starts the zenqod server. It reads port, address, data directory and logging rules from the
 * command line and checks them. It installs SIGINT/SIGTERM handling, builds the core, and
 * registers a TCP transport with its JSON-RPC server. It then starts listening, loads the energy
 * plugins and runs the event loop. The listening address and port are printed on stdout. Bad
 * arguments and a failed listen end with code 1 before the event loop starts.
 */
#include "hostlogging.h"
#include "jsonrpcserver.h"
#include "tcpserver.h"
#include "zenqocore.h"
#include "zenqosettings.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QLoggingCategory>
#include <QSocketNotifier>
#include <QTextStream>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const char defaultPort[] = "2222";
const char defaultAddress[] = "127.0.0.1";

// A connected socket pair. The signal handler writes to end 0, and a QSocketNotifier in the event
// loop reads end 1.
int signalPipe[2] = { -1, -1 };

// Signal handlers may only do async-signal-safe work, so this writes a single byte and leaves all
// Qt calls to the notifier.
void onUnixSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[0], &byte, 1);
}

// SIGINT and SIGTERM end the event loop, so the thing manager and the
// plugins shut down in order and unsaved state reaches the disk.
void quitOnTerminationSignals(QCoreApplication *app)
{
    // If the pair cannot be created, no handlers are installed, and the signals keep their default
    // action of ending the process at once.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0)
        return;
    auto *notifier = new QSocketNotifier(signalPipe[1], QSocketNotifier::Read, app);
    QObject::connect(notifier, &QSocketNotifier::activated, app, [] {
        // Reads the one byte, so the notifier does not fire again for the same signal.
        char byte;
        [[maybe_unused]] const ssize_t read = ::read(signalPipe[1], &byte, 1);
        qCInfo(dcApplication) << "Termination requested";
        QCoreApplication::quit();
    });
    std::signal(SIGINT, onUnixSignal);
    std::signal(SIGTERM, onUnixSignal);
}

int fail(const QString &message)
{
    QTextStream(stderr) << "zenqod: " << message << Qt::endl;
    return 1;
}

}

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zenqod"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ZENQO_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "The zenqo home and energy server. Serves JSON-RPC over TCP (one JSON object per line) "
        "and runs the energy plugins found in ZENQO_ENERGY_PLUGINS_EXTRA_PATH and the install directory."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption portOption({ QStringLiteral("p"), QStringLiteral("port") },
                                        QStringLiteral("TCP port of the JSON-RPC server; 0 picks a free one."),
                                        QStringLiteral("port"), QString::fromLatin1(defaultPort));
    const QCommandLineOption addressOption(QStringLiteral("address"),
                                           QStringLiteral("Address the JSON-RPC server listens on."),
                                           QStringLiteral("address"), QString::fromLatin1(defaultAddress));
    const QCommandLineOption dataDirOption({ QStringLiteral("d"), QStringLiteral("data-dir") },
                                           QStringLiteral("Directory for settings, storage and translations."),
                                           QStringLiteral("directory"));
    const QCommandLineOption logRulesOption(QStringLiteral("log-rules"),
                                            QStringLiteral("Logging filter rules separated by ';', for example "
                                                           "\"*.debug=false;JsonRpc.debug=true\"."),
                                            QStringLiteral("rules"));
    parser.addOptions({ portOption, addressOption, dataDirOption, logRulesOption });
    // Prints the error and exits with 1 on an unknown option or a missing value.
    parser.process(app);
    if (!parser.positionalArguments().isEmpty())
        return fail(QStringLiteral("unexpected argument \"%1\"; see --help").arg(parser.positionalArguments().first()));

    bool portOk = false;
    // Unlike the client, 0 is accepted here: it asks the server to pick a free port.
    const uint port = parser.value(portOption).toUInt(&portOk);
    if (!portOk || port > 65535)
        return fail(QStringLiteral("invalid port \"%1\": it must be a number from 0 to 65535").arg(parser.value(portOption)));
    QHostAddress address;
    if (!address.setAddress(parser.value(addressOption)))
        return fail(QStringLiteral("invalid address \"%1\"").arg(parser.value(addressOption)));
    if (parser.isSet(logRulesOption))
        QLoggingCategory::setFilterRules(parser.value(logRulesOption).replace(QLatin1Char(';'), QLatin1Char('\n')));
    if (parser.isSet(dataDirOption)) {
        if (parser.value(dataDirOption).isEmpty())
            return fail(QStringLiteral("the data directory must not be empty"));
        // Set before ZenqoCore is constructed below, so the core reads this directory rather than
        // the default one.
        ZenqoSettings::setDataDirectory(parser.value(dataDirOption));
    }

    // Installed before the core exists, so a signal during startup still ends the loop in order
    // once it runs.
    quitOnTerminationSignals(&app);

    ZenqoCore core;
    TcpServer tcpServer(address, quint16(port));
    // The transport is registered before it starts listening, so no connection can arrive before
    // the JSON-RPC server handles it.
    core.jsonRpcServer()->registerTransport(&tcpServer);
    if (!tcpServer.startServer()) {
        return fail(QStringLiteral("cannot listen on %1:%2: %3")
                    .arg(address.toString()).arg(port).arg(tcpServer.errorString()));
    }
    // Plugins load only after the port is open; a listen failure returns before any plugin runs.
    core.loadEnergyPlugins();

    // serverPort() is the bound port, so with --port 0 this line shows the one that was picked.
    QTextStream(stdout) << "zenqod: JSON-RPC listening on " << address.toString() << ':' << tcpServer.serverPort()
                        << Qt::endl;
    const int exitCode = app.exec();
    // Stops accepting connections once the loop has ended and before the core is destroyed.
    tcpServer.stopServer();
    return exitCode;
}
