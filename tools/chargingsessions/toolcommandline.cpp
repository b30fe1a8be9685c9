/*
 * Turns the tool's argv into one ToolRequest. parse handles the version, help and command word
 * itself, then parseCommand builds a QCommandLineParser holding only the options of that command,
 * and a chain of read functions fills the request's query, statement options, power limit and
 * export path. Each read function sets an error string and returns false at its first bad value;
 * the chain stops there, and commandUsageError adds the command name and a pointer to its help.
 * The command table below drives the command lookup, the tool help and each command's synopsis.
 * readQuery must fill the dates before readStatementPeriod looks at them, and readToday must run
 * before that period is derived from the statement's date.
 */
#include "toolcommandline.h"

#include "billingamount.h"

#include <QCommandLineParser>
#include <QRegularExpression>
#include <QUuid>

namespace {

// Appears in every usage line and message, and is also handed to QCommandLineParser as the first
// argument, which it treats as the program name.
const QString programName = QStringLiteral("chargingsessions");
const QString dateFormat = QStringLiteral("yyyy-MM-dd");

// Option names without dashes, as QCommandLineParser takes them; every message adds the "--"
// itself.
const QString carOption = QStringLiteral("car");
const QString fromOption = QStringLiteral("from");
const QString toOption = QStringLiteral("to");
const QString monthOption = QStringLiteral("month");
const QString userOption = QStringLiteral("user");
const QString triggerUserOption = QStringLiteral("trigger-user");
const QString tagOption = QStringLiteral("tag");
const QString jsonOption = QStringLiteral("json");
const QString forceOption = QStringLiteral("force");
const QString helpOption = QStringLiteral("help");
const QString priceOption = QStringLiteral("price");
const QString baseFeeOption = QStringLiteral("base-fee");
const QString currencyOption = QStringLiteral("currency");
const QString driverOption = QStringLiteral("driver");
const QString csvOption = QStringLiteral("csv");
const QString pdfOption = QStringLiteral("pdf");
const QString maxPowerOption = QStringLiteral("max-power");

// Appended to both the tool help and each command's help; the numbers match ToolExitCode.
const QString exitCodesText = QStringLiteral(
        "Exit codes:\n"
        "  0  success\n"
        "  1  runtime error: the system bus cannot be reached, the charging sessions\n"
        "     service is not running, the bus policy denies access, the service does\n"
        "     not answer or fails, or the output cannot be written\n"
        "  2  usage error: unknown command or option, a date, month, price or power\n"
        "     that is not one, a car that no session has, --from after --to\n");

// One row of the command table: the enum value a request carries, the word typed on the command
// line, and the two texts the help shows.
struct CommandInfo
{
    ToolRequest::Command command = ToolRequest::CommandNone;
    QString name;
    QString synopsis;
    QString description;
};

QList<CommandInfo> commands()
{
    // Built anew on each call. Its order is the order of the tool help and of the names in the
    // unknown-command message, and its first row is commandInfo's fallback.
    return {
        {ToolRequest::CommandList, QStringLiteral("list"), QStringLiteral("list [options]"),
         QStringLiteral("Lists the charging sessions, newest first, as a table or as JSON.")},
        {ToolRequest::CommandSummary, QStringLiteral("summary"), QStringLiteral("summary [options]"),
         QStringLiteral("Sessions and kWh per car and month, with bars, and per authorized user.")},
        {ToolRequest::CommandExport, QStringLiteral("export"), QStringLiteral("export [options] FILE"),
         QStringLiteral("Writes the sessions as a CSV report to FILE, or to standard output for \"-\".")},
        {ToolRequest::CommandStatement, QStringLiteral("statement"),
         QStringLiteral("statement --car CAR --price PRICE [options]"),
         QStringLiteral("The statement of one car's charging in one month, for an employer: terminal, CSV, PDF.")},
        {ToolRequest::CommandCheck, QStringLiteral("check"), QStringLiteral("check [options]"),
         QStringLiteral("Lists the sessions whose numbers cannot be true, each with the reason.")},
    };
}

bool findCommand(const QString &name, CommandInfo *found)
{
    // Exact, case-sensitive match on the command word; *found is written only on a match.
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
    // Reverse lookup for the help text; a command without a row, such as CommandNone, gets the
    // first row, list.
    for (const CommandInfo &info : commands()) {
        if (info.command == command)
            return info;
    }
    return commands().constFirst();
}

QString commandNames()
{
    // Gives "list, summary, export, statement, check" in table order.
    QStringList names;
    for (const CommandInfo &info : commands())
        names.append(info.name);
    return names.join(QStringLiteral(", "));
}

ToolRequest usageError(const QString &message)
{
    // Only usageError is set; command stays CommandNone and every other field keeps its default.
    ToolRequest request;
    request.usageError = message;
    return request;
}

// The message of a command's usage error and where to read more.
ToolRequest commandUsageError(const QString &commandName, QString message)
{
    // The message is followed by "; see", so trailing periods go: "bad value." becomes "list: bad
    // value; see \"chargingsessions list --help\"".
    while (message.endsWith(QLatin1Char('.')))
        message.chop(1);
    return usageError(QStringLiteral("%1: %2; see \"%3 %1 --help\"").arg(commandName, message, programName));
}

ToolRequest help(const QString &text)
{
    // Used for both help and --version: the text is printed and no command runs.
    ToolRequest request;
    request.helpText = text;
    return request;
}

bool isStatement(ToolRequest::Command command)
{
    return command == ToolRequest::CommandStatement;
}

}

ToolRequest ToolCommandLine::parse(const QStringList &arguments)
{
    // Drops the program name; what remains starts with the command word.
    const QStringList rest = arguments.mid(1);
    if (rest.isEmpty())
        return usageError(QStringLiteral("No command given. Try \"%1 --help\".").arg(programName));

    const QString first = rest.constFirst();
    // These count only as the first word; after a command word they reach that command's parser,
    // which has no such option and reports it as unknown.
    if (first == QLatin1String("--version") || first == QLatin1String("-v"))
        return help(QStringLiteral("%1 %2\n").arg(programName, QStringLiteral(ZENQO_VERSION)));
    if (first == QLatin1String("--help") || first == QLatin1String("-h") || first == QLatin1String("help")) {
        // "help list" is "list --help".
        if (first != QLatin1String("help") || rest.count() < 2)
            return help(toolHelpText());
        // Rebuilds the argument list and parses again, so "help nosuch" reaches the
        // unknown-command branch below; any words after the command name are dropped.
        return parse({arguments.constFirst(), rest.at(1), QStringLiteral("--help")});
    }
    CommandInfo info;
    if (!findCommand(first, &info)) {
        // A leading dash means an option came before the command, so "--car x list" reports
        // Unknown option "--car".
        const QString what = first.startsWith(QLatin1Char('-')) ? QStringLiteral("option") : QStringLiteral("command");
        return usageError(QStringLiteral("Unknown %1 \"%2\"; the command comes first: %3. Try \"%4 --help\".")
                          .arg(what, first, commandNames(), programName));
    }
    // Drops the command word so the command's parser sees only options and positional arguments.
    return parseCommand(info.command, info.name, rest.mid(1));
}

QString ToolCommandLine::toolHelpText()
{
    QString text = QStringLiteral("Usage: %1 COMMAND [options]\n\n"
                                  "Reads the charging sessions that zenqod recorded, from its sessions service on\n"
                                  "the system bus (root and the members of the service's group may read them).\n\n"
                                  "Commands:\n").arg(programName);
    for (const CommandInfo &info : commands())
        text += QStringLiteral("  %1  %2\n").arg(info.name.leftJustified(9), info.description);
    text += QStringLiteral("\n\"%1 COMMAND --help\" or \"%1 help COMMAND\" describes the options of a command;\n"
                           "\"%1 --version\" prints the version.\n\n").arg(programName);
    return text + exitCodesText;
}

ToolRequest ToolCommandLine::parseCommand(ToolRequest::Command command, const QString &commandName,
                                          const QStringList &arguments)
{
    // A fresh parser per command, so an option of another command, such as --json given to
    // summary, fails as unknown.
    QCommandLineParser parser;
    addOptions(&parser, command);
    // The program name goes first because QCommandLineParser skips the first element as the
    // application name.
    if (!parser.parse(QStringList{programName} + arguments))
        return commandUsageError(commandName, parser.errorText());
    // Help is checked after the parse succeeds but before any value is read, so "statement --help"
    // prints help without --car, while an unknown option next to --help is still an error.
    if (parser.isSet(helpOption))
        return help(commandHelpText(parser, command));

    ToolRequest request;
    request.command = command;
    QString error;
    // readOnce comes first, so a repeated option is reported before its values are looked at.
    // readQuery fills the dates that readStatement's period step reads. Summary reads prices here
    // because a statement reads them inside readStatement. optionNames lists the options actually
    // found, so without --max-power maxPowerKw keeps its default.
    if (!readOnce(parser, &error) || !readQuery(parser, command, &request.query, &error)
            || (isStatement(command) && !readStatement(parser, &request, &error))
            || (command == ToolRequest::CommandSummary && !readPrices(parser, &request.statement, &error))
            || (parser.optionNames().contains(maxPowerOption) && !readMaxPower(parser, &request.maxPowerKw, &error)))
        return commandUsageError(commandName, error);
    // Both flags stay false for every command that does not own them.
    request.json = command == ToolRequest::CommandList && parser.isSet(jsonOption);
    request.force = command == ToolRequest::CommandExport && parser.isSet(forceOption);
    // readPositionals leaves its message in request.usageError, and that message is wrapped like
    // all the others.
    if (!readPositionals(parser, &request))
        return commandUsageError(commandName, request.usageError);
    return request;
}

void ToolCommandLine::addOptions(QCommandLineParser *parser, ToolRequest::Command command)
{
    // Registers both names, so isSet(helpOption) is true for -h as well as --help.
    parser->addOption({{QStringLiteral("h"), helpOption}, QStringLiteral("Shows this help.")});
    // Shared by every command; the wording differs because a statement takes exactly one car,
    // which readStatement checks.
    parser->addOption({carOption, isStatement(command)
                       ? QStringLiteral("The car, by its name (any case) or its thing id. "
                                        "Example: --car \"Company car\"")
                       : QStringLiteral("Only sessions of this car, by its name (any case) or its thing id; repeat it "
                                        "for several cars. Example: --car \"Company car\""),
                       QStringLiteral("CAR")});
    parser->addOption({monthOption, isStatement(command)
                       ? QStringLiteral("The month of the statement (default: last month). Example: --month 2026-11")
                       : QStringLiteral("Short for --from and --to of one month. Example: --month 2026-11"),
                       QStringLiteral("YYYY-MM")});
    parser->addOption({fromOption, QStringLiteral("The first day (local time). Example: --from 2026-11-01"),
                       QStringLiteral("YYYY-MM-DD")});
    parser->addOption({toOption, QStringLiteral("The last day; it is included (local time). Example: --to 2026-11-30"),
                       QStringLiteral("YYYY-MM-DD")});
    parser->addOption({userOption, QStringLiteral("Only sessions authorized by this user. Example: --user anna"),
                       QStringLiteral("NAME")});
    parser->addOption({triggerUserOption, QStringLiteral("Only sessions started by this user. "
                                                         "Example: --trigger-user ben"), QStringLiteral("NAME")});
    parser->addOption({tagOption, QStringLiteral("Only sessions authorized with the tag of this hash. "
                                                 "Example: --tag 3f2a...e1 (as list --json shows it)"),
                       QStringLiteral("HASH")});
    if (command == ToolRequest::CommandList)
        parser->addOption({jsonOption, QStringLiteral("Prints a JSON array of the session maps, for scripts. "
                                                      "Example: list --json")});
    if (command == ToolRequest::CommandExport) {
        parser->addOption({forceOption, QStringLiteral("Replaces FILE when it exists. Example: export --force "
                                                       "november.csv")});
        parser->addPositionalArgument(QStringLiteral("FILE"), QStringLiteral("The CSV file to write, or \"-\" "
                                                                             "for standard output."));
    }
    // Summary takes --price as an option, while a statement requires it; the " (required)" note
    // and readStatement's check mark the difference.
    if (isStatement(command) || command == ToolRequest::CommandSummary) {
        parser->addOption({priceOption, QStringLiteral("The price per kWh, with a decimal point or comma%1. "
                                                       "Example: --price 0.34")
                           .arg(isStatement(command) ? QStringLiteral(" (required)") : QString()),
                           QStringLiteral("PRICE")});
        parser->addOption({currencyOption, QStringLiteral("The currency of the prices, a three-letter code "
                                                          "(default EUR). Example: --currency CHF"),
                           QStringLiteral("CODE")});
    }
    if (isStatement(command)) {
        parser->addOption({baseFeeOption, QStringLiteral("The month's share of a fixed fee, added to the amount. "
                                                         "Example: --base-fee 4.20"), QStringLiteral("AMOUNT")});
        parser->addOption({driverOption, QStringLiteral("The driver named on the statement. "
                                                        "Example: --driver \"Anna Berger\""), QStringLiteral("NAME")});
        parser->addOption({csvOption, QStringLiteral("Also writes the statement as CSV (\";\", decimal comma). "
                                                     "Example: --csv 2026-11.csv"), QStringLiteral("FILE")});
        parser->addOption({pdfOption, QStringLiteral("Also writes the statement as an A4 PDF with a chart of kWh per "
                                                     "day. Example: --pdf 2026-11.pdf"), QStringLiteral("FILE")});
    }
    // Exactly the commands whose help lists the checks, so --max-power exists only where sessions
    // are checked.
    if (command == ToolRequest::CommandList || command == ToolRequest::CommandCheck || isStatement(command))
        parser->addOption({maxPowerOption, QStringLiteral("The most average power, in kW, a session may show "
                                                          "before it is marked (default 22). Example: --max-power 11"),
                           QStringLiteral("KW")});
}

QString ToolCommandLine::commandHelpText(const QCommandLineParser &parser, ToolRequest::Command command)
{
    // The synopsis and description come from the same table row that parse found.
    const CommandInfo info = commandInfo(command);
    // Qt's own first line names the program by its path and knows nothing of commands.
    QString options = parser.helpText();
    // Keeps Qt's option list and drops everything up to and including its first line feed.
    options = options.mid(options.indexOf(QLatin1Char('\n')) + 1);
    QString text = QStringLiteral("Usage: %1 %2\n\n%3\n").arg(programName, info.synopsis, info.description);
    text += QStringLiteral("Dates are days in local time; --from and --to both include their day.\n");
    // Mirrors setSelectsByEnd in readQuery: list and check select sessions that overlap the range,
    // while summary, export and statement select by end.
    if (command == ToolRequest::CommandList || command == ToolRequest::CommandCheck)
        text += QStringLiteral("A session counts when any part of it lies in that range; open sessions never count.\n");
    else
        text += QStringLiteral("A session counts for the day and the month in which it ended, as in the mailed\n"
                               "reports; open sessions never count.\n");
    if (command == ToolRequest::CommandList)
        text += QStringLiteral("Sessions whose numbers cannot be true are marked with \"!\" (see check).\n");
    if (command == ToolRequest::CommandSummary)
        text += QStringLiteral("Bars fill the width of the terminal (COLUMNS, else the terminal's own, else 80);\n"
                               "all bars share one scale. --price adds the amount per car and month.\n");
    if (command == ToolRequest::CommandExport)
        text += QStringLiteral("The CSV has the columns and format of the mailed reports. An existing FILE is\n"
                               "kept unless --force is given.\n");
    if (isStatement(command))
        text += QStringLiteral("The amount is the kWh shown times the price plus the base fee, rounded to cents\n"
                               "once. Sessions whose numbers cannot be true are counted and listed under a\n"
                               "warning. An existing --csv or --pdf FILE is replaced once the new one is\n"
                               "complete. %1=YYYY-MM-DD in the environment fixes the\n"
                               "date the statement is made on (and so \"last month\").\n")
                .arg(QLatin1String(todayVariable));
    if (command == ToolRequest::CommandCheck || command == ToolRequest::CommandList || isStatement(command))
        text += QStringLiteral("Checked: average power above --max-power, a meter at the end below the one at the\n"
                               "start, zero energy, and an energy that differs from the meter readings'\n"
                               "difference by more than 0.001 kWh (a meter reading of 0 counts as not recorded).\n");
    // Order: usage, description, notes, Qt's option list, then the exit codes.
    return text + options + QLatin1Char('\n') + exitCodesText;
}

// Only --car may name several things; any other option given twice is a
// mistake, not a choice of the last one.
bool ToolCommandLine::readOnce(const QCommandLineParser &parser, QString *error)
{
    // values() holds every value given for an option, so "--user anna --user ben" fails with
    // "--user may be given only once", while --car may repeat.
    for (const QString &option : parser.optionNames()) {
        if (option != carOption && parser.values(option).count() > 1) {
            *error = QStringLiteral("--%1 may be given only once").arg(option);
            return false;
        }
    }
    return true;
}

bool ToolCommandLine::readQuery(const QCommandLineParser &parser, ToolRequest::Command command, SessionQuery *query,
                                QString *error)
{
    // Cars are read first; a bad --car stops the query before the dates are read.
    if (!readCars(parser, query, error))
        return false;
    QDate from;
    QDate to;
    // readMonth runs after both days are read, so it can reject --month given together with --from
    // or --to.
    if (!readDate(parser, fromOption, &from, error) || !readDate(parser, toOption, &to, error)
            || !readMonth(parser, &from, &to, error))
        return false;
    // The order is checked only when both ends are given; one given end leaves the range open on
    // the other side.
    if (from.isValid() && to.isValid() && from > to) {
        *error = QStringLiteral("--from %1 is after --to %2").arg(from.toString(dateFormat), to.toString(dateFormat));
        return false;
    }
    query->setFromDate(from);
    query->setToDate(to);
    // Summary, export and statement count a session by the day it ended; list and check count any
    // overlap.
    query->setSelectsByEnd(command == ToolRequest::CommandSummary || command == ToolRequest::CommandExport
                           || isStatement(command));
    // An option that was not given yields an empty string here.
    query->setAuthorizedUsername(parser.value(userOption));
    query->setTriggerUsername(parser.value(triggerUserOption));
    query->setAuthorizedTagHash(parser.value(tagOption));
    return true;
}

// A car is given by its id (a UUID, which the service selects by) or by its
// name (which only the tool can select by); one command takes one kind.
bool ToolCommandLine::readCars(const QCommandLineParser &parser, SessionQuery *query, QString *error)
{
    for (const QString &car : parser.values(carOption)) {
        // A null result means the text is not a UUID, so anything else is taken as a name, such as
        // "Company car".
        const QUuid id = QUuid::fromString(car);
        // Empty or blank values are rejected before any car is added.
        if (car.trimmed().isEmpty()) {
            *error = QStringLiteral("--car needs the car's name or thing id, for example --car \"Company car\"");
            return false;
        }
        if (id.isNull())
            query->addCarName(car);
        else
            query->addCarThingId(id.toString(QUuid::WithoutBraces));
    }
    // One command names cars either by name or by id; a mix of the two is an error.
    if (!query->carNames().isEmpty() && !query->carThingIds().isEmpty()) {
        *error = QStringLiteral("--car takes the cars' names or their ids, not both in one command");
        return false;
    }
    return true;
}

bool ToolCommandLine::readDate(const QCommandLineParser &parser, const QString &option, QDate *date,
                               QString *error)
{
    // An unset option leaves *date invalid, as readQuery created it, meaning that end is open.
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

bool ToolCommandLine::readMonth(const QCommandLineParser &parser, QDate *from, QDate *to, QString *error)
{
    if (!parser.isSet(monthOption))
        return true;
    if (parser.isSet(fromOption) || parser.isSet(toOption)) {
        *error = QStringLiteral("--month stands for --from and --to; give either --month or the two days");
        return false;
    }
    const QString text = parser.value(monthOption);
    // The pattern requires four digits, a dash and two digits, so "2026-1" and "2026-11-05" fail
    // before the date parse, which then rejects months such as 13.
    const QDate first = QRegularExpression(QStringLiteral("^\\d{4}-\\d{2}$")).match(text).hasMatch()
            ? QDate::fromString(text + QStringLiteral("-01"), dateFormat)
            : QDate();
    if (!first.isValid()) {
        *error = QStringLiteral("--month \"%1\" is not a month (expected YYYY-MM, such as 2026-11)").arg(text);
        return false;
    }
    *from = first;
    *to = first.addMonths(1).addDays(-1);
    return true;
}

bool ToolCommandLine::readStatement(const QCommandLineParser &parser, ToolRequest *request, QString *error)
{
    // readOnce lets --car repeat, so the statement's rule of exactly one car is checked here.
    const int cars = int(parser.values(carOption).count());
    if (cars != 1) {
        *error = cars == 0 ? QStringLiteral("--car is required: the car's name or thing id, for example "
                                            "--car \"Company car\"")
                           : QStringLiteral("a statement is for one car; --car was given %1 times").arg(cars);
        return false;
    }
    if (!parser.isSet(priceOption)) {
        *error = QStringLiteral("--price is required: the price per kWh, for example --price 0.34");
        return false;
    }
    StatementOptions *options = &request->statement;
    options->driver = parser.value(driverOption);
    options->csvPath = parser.value(csvOption);
    options->pdfPath = parser.value(pdfOption);
    // An option given with an empty value, such as --csv "", is rejected; the message uses the
    // option's name as the file extension in its example.
    for (const QString &option : {csvOption, pdfOption}) {
        if (parser.isSet(option) && parser.value(option).isEmpty()) {
            *error = QStringLiteral("--%1 needs a file name, for example --%1 2026-11.%1").arg(option);
            return false;
        }
    }
    // readToday runs before readStatementPeriod, which takes the default period from madeOn; the
    // chain stops at the first false.
    return readPrices(parser, options, error) && readAmount(parser, baseFeeOption, &options->baseFeeMillionths, error)
            && readToday(&options->madeOn, error) && readStatementPeriod(parser, request, error);
}

// Last month unless the command line names the month or the days.
bool ToolCommandLine::readStatementPeriod(const QCommandLineParser &parser, ToolRequest *request, QString *error)
{
    SessionQuery *query = &request->query;
    // A period given by exactly one of --from and --to is rejected; both or neither are accepted.
    if (parser.isSet(fromOption) != parser.isSet(toOption)) {
        *error = QStringLiteral("a statement needs both --from and --to, or --month");
        return false;
    }
    // The dates are still invalid only when neither --month nor the days were given. With madeOn
    // 2026-01-15, lastMonth is 2025-12-15, giving 2025-12-01 to 2025-12-31.
    if (!query->fromDate().isValid()) {
        const QDate lastMonth = request->statement.madeOn.addMonths(-1);
        query->setFromDate(QDate(lastMonth.year(), lastMonth.month(), 1));
        query->setToDate(query->fromDate().addMonths(1).addDays(-1));
    }
    return true;
}

bool ToolCommandLine::readPrices(const QCommandLineParser &parser, StatementOptions *options, QString *error)
{
    // Without --price the stored price stays as it is; a bad value stops before the currency is
    // read.
    if (parser.isSet(priceOption) && !readAmount(parser, priceOption, &options->priceMillionths, error))
        return false;
    if (!parser.isSet(currencyOption))
        return true;
    const QString currency = parser.value(currencyOption);
    // Any three letters in any case pass; "chf" is stored as "CHF".
    if (!QRegularExpression(QStringLiteral("^[A-Za-z]{3}$")).match(currency).hasMatch()) {
        *error = QStringLiteral("--currency \"%1\" is not a currency code (expected three letters, such as EUR)")
                .arg(currency);
        return false;
    }
    options->currency = currency.toUpper();
    return true;
}

bool ToolCommandLine::readAmount(const QCommandLineParser &parser, const QString &option, qint64 *millionths,
                                 QString *error)
{
    // An unset option leaves *millionths unchanged, so the field keeps its default.
    if (!parser.isSet(option))
        return true;
    if (!BillingAmount::parseMillionths(parser.value(option), millionths)) {
        *error = QStringLiteral("--%1 \"%2\" is not an amount (expected a number with a decimal point or comma "
                                "and at most six decimals, such as 0.34 or 0,34)").arg(option, parser.value(option));
        return false;
    }
    return true;
}

bool ToolCommandLine::readMaxPower(const QCommandLineParser &parser, double *maxPowerKw, QString *error)
{
    if (!parser.isSet(maxPowerOption))
        return true;
    qint64 millionths = 0;
    // Reuses the amount parser, so --max-power accepts the same number forms as --price; zero is
    // rejected here.
    if (!BillingAmount::parseMillionths(parser.value(maxPowerOption), &millionths) || millionths == 0) {
        *error = QStringLiteral("--max-power \"%1\" is not a power (expected kW above 0, such as 22 or 7,4)")
                .arg(parser.value(maxPowerOption));
        return false;
    }
    *maxPowerKw = millionths / 1000000.0;
    return true;
}

bool ToolCommandLine::readToday(QDate *today, QString *error)
{
    const QString text = qEnvironmentVariable(todayVariable);
    // An unset or empty variable means the current date; a set but malformed one is a usage error,
    // so it never silently falls back to today.
    if (text.isEmpty()) {
        *today = QDate::currentDate();
        return true;
    }
    *today = QDate::fromString(text, dateFormat);
    if (!today->isValid()) {
        *error = QStringLiteral("%1 \"%2\" is not a date (expected YYYY-MM-DD)").arg(QLatin1String(todayVariable),
                                                                                       text);
        return false;
    }
    return true;
}

bool ToolCommandLine::readPositionals(const QCommandLineParser &parser, ToolRequest *request)
{
    const QStringList positionals = parser.positionalArguments();
    // Only export takes a positional argument; for every other command the first one found is
    // named in the error.
    if (request->command != ToolRequest::CommandExport) {
        if (positionals.isEmpty())
            return true;
        request->usageError = QStringLiteral("unexpected argument \"%1\"").arg(positionals.constFirst());
        return false;
    }
    // Export needs exactly one FILE: "export a.csv b.csv" reports "b.csv" as unexpected, and no
    // FILE at all gets its own message.
    if (positionals.count() != 1) {
        request->usageError = positionals.isEmpty()
                ? QStringLiteral("no FILE given (use \"-\" for standard output)")
                : QStringLiteral("unexpected argument \"%1\" after FILE").arg(positionals.at(1));
        return false;
    }
    // Kept exactly as typed, including "-".
    request->exportPath = positionals.constFirst();
    return true;
}
