#include "mailapiserver.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QUrl>

#include <cstdio>

namespace {

// Status 2 marks bad usage, kept apart from status 1 for failures at run time.
int failUsage(const QString &message)
{
    std::fprintf(stderr, "zenqo-mailapi: %s\nTry 'zenqo-mailapi --help'.\n", qPrintable(message));
    return 2;
}

int fail(const QString &message)
{
    std::fprintf(stderr, "zenqo-mailapi: %s\n", qPrintable(message));
    return 1;
}

// value is written even when out of range; text that is not a number gives ok false, so "abc"
// fails whatever the bounds.
bool readNumber(const QString &text, int minimum, int maximum, int *value)
{
    bool ok = false;
    *value = text.toInt(&ok);
    return ok && *value >= minimum && *value <= maximum;
}

}

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zenqo-mailapi"));

    // The default port comes from this compiled-in URL; port(8025) yields 8025 when the URL names
    // no port.
    const QUrl defaultBaseUrl(QStringLiteral(ZENQO_MAILAPI_BASE_URL));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
            "Stand-in mail API on 127.0.0.1: accepts POST /v3/<domain>/messages and spools each mail to a directory."));
    parser.addHelpOption();
    const QCommandLineOption portOption(QStringLiteral("port"),
            QStringLiteral("TCP port on 127.0.0.1 (0: any free port; default %1).").arg(defaultBaseUrl.port(8025)),
            QStringLiteral("port"), QString::number(defaultBaseUrl.port(8025)));
    const QCommandLineOption spoolOption(QStringLiteral("spool"),
            QStringLiteral("Directory that receives one directory per accepted mail (required)."), QStringLiteral("dir"));
    const QCommandLineOption domainOption(QStringLiteral("domain"),
            QStringLiteral("Sending domain of the messages path (default %1).").arg(QStringLiteral(ZENQO_MAILAPI_DOMAIN)),
            QStringLiteral("domain"), QStringLiteral(ZENQO_MAILAPI_DOMAIN));
    const QCommandLineOption credentialOption(QStringLiteral("credential"),
            QStringLiteral("Basic credential \"user:key\" that requests must carry (default: the build's credential)."),
            QStringLiteral("user:key"), QStringLiteral(ZENQO_MAILAPI_CREDENTIAL));
    const QCommandLineOption failStatusOption(QStringLiteral("fail-status"),
            QStringLiteral("Answer every request with this HTTP status (400 to 599)."), QStringLiteral("status"));
    const QCommandLineOption stallOption(QStringLiteral("stall"), QStringLiteral("Never answer any request."));
    parser.addOptions({portOption, spoolOption, domainOption, credentialOption, failStatusOption, stallOption});

    // parse() is used so that errors take the failUsage path with status 2; help is then handled
    // by hand.
    if (!parser.parse(application.arguments()))
        return failUsage(parser.errorText());
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(0);
    if (!parser.positionalArguments().isEmpty())
        return failUsage(QStringLiteral("Unexpected argument: %1").arg(parser.positionalArguments().first()));

    int port = 0;
    if (!readNumber(parser.value(portOption), 0, 65535, &port))
        return failUsage(QStringLiteral("Invalid port: %1").arg(parser.value(portOption)));
    if (parser.value(spoolOption).isEmpty())
        return failUsage(QStringLiteral("--spool DIR is required"));
    const QString domain = parser.value(domainOption);
    // The domain becomes one path segment of /v3/<domain>/messages, so a slash or a space would
    // break that path.
    if (domain.isEmpty() || domain.contains(QLatin1Char('/')) || domain.contains(QLatin1Char(' ')))
        return failUsage(QStringLiteral("Invalid domain: %1").arg(domain));
    const QString credential = parser.value(credentialOption);
    // Requires a non-empty user before the first colon: "api:key" passes, ":key" and "apikey"
    // fail; the key itself may be empty.
    if (credential.indexOf(QLatin1Char(':')) < 1)
        return failUsage(QStringLiteral("The credential must have the form user:key"));
    int failStatus = 0;
    // Without the option failStatus stays 0, which tells the server to answer normally.
    if (parser.isSet(failStatusOption) && !readNumber(parser.value(failStatusOption), 400, 599, &failStatus))
        return failUsage(QStringLiteral("Invalid failure status (400 to 599): %1").arg(parser.value(failStatusOption)));

    MailApiServer server(domain, credential, parser.value(spoolOption));
    server.setFailureStatus(failStatus);
    server.setStalled(parser.isSet(stallOption));
    // listen() also prepares the spool, so an unusable spool directory ends the process here with
    // status 1.
    if (!server.listen(quint16(port)))
        return fail(server.errorString());

    return application.exec();
}
