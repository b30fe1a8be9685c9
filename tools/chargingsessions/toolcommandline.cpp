#include "toolcommandline.h"

#include <QCommandLineParser>
#include <QUuid>

namespace {

const QString programName = QStringLiteral("chargingsessions");
const QString dateFormat = QStringLiteral("yyyy-MM-dd");

const QString carOption = QStringLiteral("car");
const QString fromOption = QStringLiteral("from");
const QString toOption = QStringLiteral("to");
const QString userOption = QStringLiteral("user");
const QString triggerUserOption = QStringLiteral("trigger-user");
const QString tagOption = QStringLiteral("tag");
const QString jsonOption = QStringLiteral("json");
const QString forceOption = QStringLiteral("force");
const QString helpOption = QStringLiteral("help");

const QString exitCodesText = QStringLiteral(
        "Exit codes:\n"
        "  0  success\n"
        "  1  runtime error: the system bus cannot be reached, the charging sessions\n"
        "     service is not running, the bus policy denies access, the service does\n"
        "     not answer or fails, or the output cannot be written\n"
        "  2  usage error: unknown command or option, a date that is not a date, a\n"
        "     car id that is not a UUID, --from after --to\n");

struct CommandInfo
{
    ToolRequest::Command command = ToolRequest::CommandNone;
    QString name;
    QString synopsis;
    QString description;
};

QList<CommandInfo> commands()
{
    return {
        {ToolRequest::CommandList, QStringLiteral("list"), QStringLiteral("list [options]"),
         QStringLiteral("Lists the charging sessions, newest first, as a table or as JSON.")},
        {ToolRequest::CommandSummary, QStringLiteral("summary"), QStringLiteral("summary [options]"),
         QStringLiteral("Sessions and kWh per car and month, with bars, and per authorized user.")},
        {ToolRequest::CommandExport, QStringLiteral("export"), QStringLiteral("export [options] FILE"),
         QStringLiteral("Writes the sessions as a CSV report to FILE, or to standard output for \"-\".")},
    };
}

bool findCommand(const QString &name, CommandInfo *found)
{
    for (const CommandInfo &info : commands()) {
        if (info.name == name) {
            *found = info;
            return true;
        }
    }
    return false;
}

CommandInfo commandInfo(ToolRequest::Command command)
{
    for (const CommandInfo &info : commands()) {
        if (info.command == command)
            return info;
    }
    return commands().constFirst();
}

ToolRequest usageError(const QString &message)
{
    ToolRequest request;
    request.usageError = message;
    return request;
}

ToolRequest help(const QString &text)
{
    ToolRequest request;
    request.helpText = text;
    return request;
}

}

ToolRequest ToolCommandLine::parse(const QStringList &arguments)
{
    const QStringList rest = arguments.mid(1);
    if (rest.isEmpty())
        return usageError(QStringLiteral("No command given. Try \"%1 --help\".").arg(programName));

    const QString first = rest.constFirst();
    if (first == QLatin1String("--help") || first == QLatin1String("-h") || first == QLatin1String("help"))
        return help(toolHelpText());
    CommandInfo info;
    if (!findCommand(first, &info)) {
        const QString what = first.startsWith(QLatin1Char('-')) ? QStringLiteral("option") : QStringLiteral("command");
        return usageError(QStringLiteral("Unknown %1 \"%2\"; the command comes first: list, summary or export. Try \"%3 --help\".")
                          .arg(what, first, programName));
    }
    return parseCommand(info.command, info.name, rest.mid(1));
}

QString ToolCommandLine::toolHelpText()
{
    QString text = QStringLiteral("Usage: %1 COMMAND [options]\n\n"
                                  "Reads the charging sessions that zenqod recorded, from its sessions service on\n"
                                  "the system bus (root and the members of the service's group may read them).\n\n"
                                  "Commands:\n").arg(programName);
    for (const CommandInfo &info : commands())
        text += QStringLiteral("  %1  %2\n").arg(info.name.leftJustified(8), info.description);
    text += QStringLiteral("\n\"%1 COMMAND --help\" describes the options of a command.\n\n").arg(programName);
    return text + exitCodesText;
}

ToolRequest ToolCommandLine::parseCommand(ToolRequest::Command command, const QString &commandName,
                                          const QStringList &arguments)
{
    QCommandLineParser parser;
    addOptions(&parser, command);
    if (!parser.parse(QStringList{programName} + arguments))
        return usageError(QStringLiteral("%1: %2").arg(commandName, parser.errorText()));
    if (parser.isSet(helpOption))
        return help(commandHelpText(parser, command));

    ToolRequest request;
    request.command = command;
    QString error;
    if (!readQuery(parser, &request.query, &error))
        return usageError(QStringLiteral("%1: %2").arg(commandName, error));
    request.json = command == ToolRequest::CommandList && parser.isSet(jsonOption);
    request.force = command == ToolRequest::CommandExport && parser.isSet(forceOption);
    if (!readPositionals(parser, &request))
        return usageError(QStringLiteral("%1: %2").arg(commandName, request.usageError));
    return request;
}

void ToolCommandLine::addOptions(QCommandLineParser *parser, ToolRequest::Command command)
{
    parser->addOption({{QStringLiteral("h"), helpOption}, QStringLiteral("Shows this help.")});
    parser->addOption({carOption, QStringLiteral("Only sessions of the car with this thing id (a UUID). "
                                                 "Repeat it for several cars."), QStringLiteral("UUID")});
    parser->addOption({fromOption, QStringLiteral("Only sessions that reach into this day or later "
                                                  "(local time)."), QStringLiteral("YYYY-MM-DD")});
    parser->addOption({toOption, QStringLiteral("Only sessions that began on or before this day; the day "
                                                "is included (local time)."), QStringLiteral("YYYY-MM-DD")});
    parser->addOption({userOption, QStringLiteral("Only sessions authorized by this user."), QStringLiteral("NAME")});
    parser->addOption({triggerUserOption, QStringLiteral("Only sessions started by this user."),
                       QStringLiteral("NAME")});
    parser->addOption({tagOption, QStringLiteral("Only sessions authorized with the tag of this hash."),
                       QStringLiteral("HASH")});
    if (command == ToolRequest::CommandList)
        parser->addOption({jsonOption, QStringLiteral("Prints a JSON array of the session maps, for scripts.")});
    if (command == ToolRequest::CommandExport) {
        parser->addOption({forceOption, QStringLiteral("Replaces FILE when it exists.")});
        parser->addPositionalArgument(QStringLiteral("FILE"), QStringLiteral("The CSV file to write, or \"-\" "
                                                                             "for standard output."));
    }
}

QString ToolCommandLine::commandHelpText(const QCommandLineParser &parser, ToolRequest::Command command)
{
    const CommandInfo info = commandInfo(command);
    // Qt's own first line names the program by its path and knows nothing of commands.
    QString options = parser.helpText();
    options = options.mid(options.indexOf(QLatin1Char('\n')) + 1);
    QString text = QStringLiteral("Usage: %1 %2\n\n%3\n").arg(programName, info.synopsis, info.description);
    text += QStringLiteral("Dates are days in local time; --from and --to both include their day. A session\n"
                           "counts when any part of it lies in that range; open sessions never count.\n");
    if (command == ToolRequest::CommandSummary)
        text += QStringLiteral("Bars fill the width of the terminal (COLUMNS, else the terminal's own, else 80).\n");
    if (command == ToolRequest::CommandExport)
        text += QStringLiteral("The CSV has the columns and format of the mailed reports. An existing FILE is\n"
                               "kept unless --force is given.\n");
    return text + options + QLatin1Char('\n') + exitCodesText;
}

bool ToolCommandLine::readQuery(const QCommandLineParser &parser, SessionQuery *query, QString *error)
{
    for (const QString &option : {fromOption, toOption, userOption, triggerUserOption, tagOption}) {
        if (parser.values(option).count() > 1) {
            *error = QStringLiteral("--%1 may be given only once").arg(option);
            return false;
        }
    }
    for (const QString &car : parser.values(carOption)) {
        const QUuid id = QUuid::fromString(car);
        if (id.isNull()) {
            *error = QStringLiteral("--car \"%1\" is not a car thing id (a UUID such as "
                                    "0b6f5a1e-3d2c-4e8f-9a7b-1c2d3e4f5a6b)").arg(car);
            return false;
        }
        query->addCarThingId(id.toString(QUuid::WithoutBraces));
    }
    QDate from;
    QDate to;
    if (!readDate(parser, fromOption, &from, error) || !readDate(parser, toOption, &to, error))
        return false;
    if (from.isValid() && to.isValid() && from > to) {
        *error = QStringLiteral("--from %1 is after --to %2").arg(from.toString(dateFormat), to.toString(dateFormat));
        return false;
    }
    query->setFromDate(from);
    query->setToDate(to);
    query->setAuthorizedUsername(parser.value(userOption));
    query->setTriggerUsername(parser.value(triggerUserOption));
    query->setAuthorizedTagHash(parser.value(tagOption));
    return true;
}

bool ToolCommandLine::readDate(const QCommandLineParser &parser, const QString &option, QDate *date,
                               QString *error)
{
    if (!parser.isSet(option))
        return true;
    const QString text = parser.value(option);
    *date = QDate::fromString(text, dateFormat);
    if (!date->isValid()) {
        *error = QStringLiteral("--%1 \"%2\" is not a date (expected YYYY-MM-DD)").arg(option, text);
        return false;
    }
    return true;
}

bool ToolCommandLine::readPositionals(const QCommandLineParser &parser, ToolRequest *request)
{
    const QStringList positionals = parser.positionalArguments();
    if (request->command != ToolRequest::CommandExport) {
        if (positionals.isEmpty())
            return true;
        request->usageError = QStringLiteral("unexpected argument \"%1\"").arg(positionals.constFirst());
        return false;
    }
    if (positionals.count() != 1) {
        request->usageError = positionals.isEmpty()
                ? QStringLiteral("no FILE given (use \"-\" for standard output)")
                : QStringLiteral("unexpected argument \"%1\" after FILE").arg(positionals.at(1));
        return false;
    }
    request->exportPath = positionals.constFirst();
    return true;
}
