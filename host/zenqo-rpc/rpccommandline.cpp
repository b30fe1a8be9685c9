/*
 * Turns zenqo-rpc's arguments into an Options value and checks all of it before anything is sent.
 * The port comes from --port, then from ZENQO_RPC_PORT, then defaults to 2222. Namespaces from
 * repeated, comma-separated --notifications are split and deduplicated. The method must have the
 * form Namespace.Method, and the optional second positional argument must be a JSON object. Each
 * rejection goes through fail(), which keeps the message for errorText() and returns false.
 */
#include "rpccommandline.h"

#include <QCommandLineParser>
#include <QJsonDocument>
#include <QJsonParseError>

// m_options is filled field by field as each check passes. After a false return it may hold only
// some of the values, and only errorText() is meaningful.
bool RpcCommandLine::parse(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Calls a JSON-RPC method of zenqod on 127.0.0.1 and prints the params of its reply.\n"
        "With --notifications it stays connected and prints every notification of the given "
        "namespaces as one JSON object per line, until interrupted or the server goes away.\n\n"
        "Examples:\n"
        "  zenqo-rpc JSONRPC.Hello\n"
        "  zenqo-rpc Integrations.GetThings --get things.0.id\n"
        "  zenqo-rpc --notifications Integrations,ChargingSessions\n"
        "  ZENQO_RPC_PORT=2323 zenqo-rpc JSONRPC.Hello\n\n"
        "Exit code: 0 on success, 1 when the server is unreachable, answers with an error, does not "
        "answer in time or closes the connection, 2 on a usage error."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument(QStringLiteral("method"), QStringLiteral("Namespace.Method to call (optional with --notifications)."));
    parser.addPositionalArgument(QStringLiteral("params"), QStringLiteral("The params as one JSON object, default {}."),
                                 QStringLiteral("[params]"));
    const QCommandLineOption portOption({ QStringLiteral("p"), QStringLiteral("port") },
                                        QStringLiteral("JSON-RPC port of zenqod (default: the environment variable "
                                                       "ZENQO_RPC_PORT, else 2222)."), QStringLiteral("port"));
    const QCommandLineOption timeoutOption(QStringLiteral("timeout"),
                                           QStringLiteral("Milliseconds to wait for the connection and for each reply (default 10000)."),
                                           QStringLiteral("ms"), QStringLiteral("10000"));
    const QCommandLineOption notificationsOption({ QStringLiteral("n"), QStringLiteral("notifications") },
                                                 QStringLiteral("Namespaces whose notifications to print, separated by commas; "
                                                                "may be given more than once."),
                                                 QStringLiteral("namespaces"));
    const QCommandLineOption getOption(QStringLiteral("get"),
                                       QStringLiteral("Print only the value at this dot-separated path of the reply's params "
                                                      "(array elements by index, e.g. things.0.id); a text without quotes. "
                                                      "A missing value is an error."),
                                       QStringLiteral("path"));
    const QCommandLineOption compactOption(QStringLiteral("compact"), QStringLiteral("Print the reply on one line."));
    parser.addOptions({ portOption, timeoutOption, notificationsOption, getOption, compactOption });

    // parse() rather than process(), so an unknown option comes back as text and main can exit
    // with 2 instead of QCommandLineParser exiting on its own.
    if (!parser.parse(arguments))
        return fail(parser.errorText());
    // showHelp() and showVersion() print and end the process, so the checks below never run for
    // them.
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(0);
    if (parser.isSet(QStringLiteral("version")))
        parser.showVersion();

    bool ok = false;
    // run.sh prints the variable for a stack on another port, so each call need not repeat it.
    const QString environmentPort = qEnvironmentVariable(portVariable);
    // An explicit --port wins even when ZENQO_RPC_PORT is set. The variable is used only when
    // --port is absent. An empty variable counts as unset.
    const QString portText = parser.isSet(portOption) ? parser.value(portOption)
                                                      : environmentPort.isEmpty() ? QStringLiteral("2222") : environmentPort;
    const uint port = portText.toUInt(&ok);
    // Port 0 is rejected: a client needs a real port to connect to. "70000" and "abc" fail as
    // well.
    if (!ok || port == 0 || port > 65535)
        return fail(QStringLiteral("invalid port \"%1\"%2: it must be a number from 1 to 65535")
                    .arg(portText, parser.isSet(portOption) ? QString() : QStringLiteral(" in %1").arg(QLatin1String(portVariable))));
    m_options.port = quint16(port);

    // The option has a default of "10000", so value() is never empty here. "0", "-5" and "1s" are
    // rejected.
    const int timeout = parser.value(timeoutOption).toInt(&ok);
    if (!ok || timeout <= 0)
        return fail(QStringLiteral("invalid timeout \"%1\": it must be a positive number of milliseconds")
                    .arg(parser.value(timeoutOption)));
    m_options.timeout = timeout;

    // Example: "-n Integrations,ChargingSessions -n Integrations" yields [Integrations,
    // ChargingSessions]. Parts are trimmed, and repeats keep their first position.
    for (const QString &value : parser.values(notificationsOption)) {
        for (const QString &part : value.split(QLatin1Char(','))) {
            const QString nameSpace = part.trimmed();
            // "a,,b", a trailing comma or an empty value leaves an empty part, and that is a usage
            // error rather than something silently skipped.
            if (nameSpace.isEmpty())
                return fail(QStringLiteral("empty namespace in --notifications \"%1\"").arg(value));
            if (!m_options.notificationNamespaces.contains(nameSpace))
                m_options.notificationNamespaces.append(nameSpace);
        }
    }
    m_options.path = parser.value(getOption);
    // QCommandLineParser accepts an empty value such as `--get ""`. The check uses isSet, because
    // path is also empty when --get is absent.
    if (parser.isSet(getOption) && m_options.path.isEmpty())
        return fail(QStringLiteral("--get needs a path"));
    m_options.compact = parser.isSet(compactOption);

    const QStringList positional = parser.positionalArguments();
    // Only method and params are allowed. A third argument usually means the params JSON was split
    // by the shell.
    if (positional.size() > 2)
        return fail(QStringLiteral("unexpected argument \"%1\"; the params must be one JSON object").arg(positional.at(2)));
    // With no positional argument, notifications are the only thing left to do, and --get would
    // have no reply to read.
    if (positional.isEmpty()) {
        if (m_options.notificationNamespaces.isEmpty())
            return fail(QStringLiteral("no method given"));
        if (parser.isSet(getOption))
            return fail(QStringLiteral("--get needs a method to call"));
        return true;
    }
    m_options.method = positional.first();
    const QStringList parts = m_options.method.split(QLatin1Char('.'));
    // "JSONRPC.Hello" passes. "Hello", "A.B.C", ".Hello" and "JSONRPC." all fail.
    if (parts.size() != 2 || parts.first().isEmpty() || parts.last().isEmpty())
        return fail(QStringLiteral("the method \"%1\" is not of the form Namespace.Method").arg(m_options.method));

    // Without a second argument, params keeps its default empty object, which is sent as {}.
    if (positional.size() == 2) {
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(positional.at(1).toUtf8(), &error);
        if (error.error != QJsonParseError::NoError)
            return fail(QStringLiteral("the params are not JSON: %1 at offset %2").arg(error.errorString()).arg(error.offset));
        // Valid JSON that is not an object, such as `[1]` or `"x"`, gets its own message.
        if (!document.isObject())
            return fail(QStringLiteral("the params must be a JSON object, like {\"name\": \"value\"}"));
        m_options.params = document.object();
    }
    return true;
}

RpcCommandLine::Options RpcCommandLine::options() const
{
    return m_options;
}

QString RpcCommandLine::errorText() const
{
    return m_errorText;
}

// Returns false so that callers can write `return fail(...)`.
bool RpcCommandLine::fail(const QString &error)
{
    m_errorText = error;
    return false;
}
