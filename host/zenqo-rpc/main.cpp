/*
 * Entry point of zenqo-rpc. It parses the arguments and exits with 2 on a usage error. Otherwise
 * it runs one RpcCommand in the event loop and returns the code that its finished signal carries.
 */
#include "rpccommand.h"
#include "rpccommandline.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zenqo-rpc"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ZENQO_VERSION));

    RpcCommandLine commandLine;
    if (!commandLine.parse(QCoreApplication::arguments())) {
        std::fprintf(stderr, "zenqo-rpc: %s\nTry 'zenqo-rpc --help'.\n", qPrintable(commandLine.errorText()));
        return 2;
    }

    RpcCommand command(commandLine.options());
    // Queued, so exit() runs from the event loop after the slot that emitted finished has
    // returned.
    QObject::connect(&command, &RpcCommand::finished, &app, &QCoreApplication::exit, Qt::QueuedConnection);
    QTimer::singleShot(0, &command, &RpcCommand::start);
    return app.exec();
}
