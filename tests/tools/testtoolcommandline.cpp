/*
 * Checks ToolCommandLine::parse, which turns the tool's arguments into a ToolRequest. A request
 * holds the command chosen, the session query with its cars, days and names, and the statement's
 * pricing fields, or else a help text or a usage error. Each data-driven slot pairs a _data table
 * of argument lists with a checker that runs them through the local parse helper, which puts the
 * program name in front. Expected timestamps are in UTC, so initTestCase has to run before the
 * other slots. statementOptions sets the today variable and unsets it at the end, so its fixed
 * dates do not reach later slots.
 */
#include "toolsessionfixture.h"

#include <toolcommandline.h>

#include <QRegularExpression>
#include <QTest>

namespace {

// Two car thing ids in the form the tool accepts; queries expects carA back unchanged after giving
// it upper-cased in braces, so it has to stay lower case here.
const QString carA = QStringLiteral("0b6f5a1e-3d2c-4e8f-9a7b-1c2d3e4f5a6b");
const QString carB = QStringLiteral("7e8d9c0b-1a2f-4b3c-8d4e-5f6a7b8c9d0e");

// Every call goes through here so that the first list entry is the program name, as in a real
// argument vector; the rows spell out only what follows it.
ToolRequest parse(const QStringList &arguments)
{
    return ToolCommandLine::parse(QStringList{QStringLiteral("chargingsessions")} + arguments);
}

}

// Lets QTest keep ToolRequest::Command values in a data column, as commandOptions_data does;
// without it that column type cannot be registered.
Q_DECLARE_METATYPE(ToolRequest::Command)

// The tool's command line: what it accepts, what it turns into a query, and
// that every malformed argument is a usage error that names it.
class TestToolCommandLine : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void usageErrors_data();
    void usageErrors();
    void queries_data();
    void queries();
    void commandOptions_data();
    void commandOptions();
    void statementOptions();
    void helpTexts_data();
    void helpTexts();
    void everyOptionHasAnExample();
};

void TestToolCommandLine::initTestCase()
{
    // Makes days resolve in UTC, which every timestamp in queries_data rests on: 2026-11-01
    // becomes 1793491200 only there.
    ToolSessionFixture::useUtc();
}

// Each row holds the arguments after the program name and a part the error must contain;
// usageErrors adds the rules that hold for every error.
void TestToolCommandLine::usageErrors_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");

    QTest::newRow("no command") << QStringList() << "No command given";
    QTest::newRow("unknown command") << QStringList{"show"} << "Unknown command \"show\"";
    // Options are read per command, so one put before the command is refused by the top level in
    // double quotes; a command's own parser names it in single quotes after its name and a colon.
    QTest::newRow("option before the command") << QStringList{"--json", "list"} << "Unknown option \"--json\"";
    QTest::newRow("unknown option") << QStringList{"list", "--colour"} << "list: Unknown option 'colour'";
    QTest::newRow("option of another command") << QStringList{"summary", "--json"} << "summary: Unknown option 'json'";
    // Range checks, not just the pattern: month 13 and 30 February fail although both have the
    // YYYY-MM-DD shape.
    QTest::newRow("month that does not exist") << QStringList{"list", "--from", "2026-13-01"}
                                               << "--from \"2026-13-01\" is not a date (expected YYYY-MM-DD)";
    QTest::newRow("day that does not exist") << QStringList{"summary", "--to", "2026-02-30"}
                                             << "--to \"2026-02-30\" is not a date";
    QTest::newRow("word for a date") << QStringList{"list", "--from", "yesterday"} << "--from \"yesterday\" is not a date";
    // A time after the day is refused rather than cut off.
    QTest::newRow("date and time") << QStringList{"list", "--to", "2026-11-01T10:00"} << "is not a date";
    // The --from= spelling hands over an empty value, which is quoted as "" rather than reported
    // as missing.
    QTest::newRow("empty date") << QStringList{"list", "--from="} << "--from \"\" is not a date";
    // An inverted range is caught once both days are read, and the message names both as they were
    // given.
    QTest::newRow("from after to") << QStringList{"export", "--from", "2026-12-01", "--to", "2026-11-01", "out.csv"}
                                   << "export: --from 2026-12-01 is after --to 2026-11-01";
    // Mixing ids and names is refused; the query keeps them in separate lists, carThingIds and
    // carNames, as statementOptions shows.
    QTest::newRow("car by id and by name") << QStringList{"list", "--car", carA, "--car", "Van"}
                                           << "--car takes the cars' names or their ids, not both";
    QTest::newRow("car without id") << QStringList{"list", "--car"} << "Missing value after '--car'";
    // A value of only spaces counts as no car, with its own message apart from a missing value.
    QTest::newRow("empty car") << QStringList{"summary", "--car", " "} << "--car needs the car's name or thing id";
    // A full day is not taken as its month; --month needs exactly the YYYY-MM form.
    QTest::newRow("month that is a day") << QStringList{"summary", "--month", "2026-11-01"}
                                         << "--month \"2026-11-01\" is not a month (expected YYYY-MM, such as 2026-11)";
    QTest::newRow("thirteenth month") << QStringList{"export", "--month", "2026-13", "-"} << "is not a month";
    // --month together with either day is refused, here with only --to.
    QTest::newRow("month and days") << QStringList{"list", "--month", "2026-11", "--to", "2026-11-30"}
                                    << "give either --month or the two days";
    // statement alone requires --car and --price, and the next row shows it takes exactly one car.
    QTest::newRow("statement without car") << QStringList{"statement", "--price", "0.34"} << "--car is required";
    QTest::newRow("statement for two cars")
            << QStringList{"statement", "--car", "Van", "--car", "Family car", "--price", "0.34"}
            << "a statement is for one car; --car was given 2 times";
    QTest::newRow("statement without price") << QStringList{"statement", "--car", "Van"}
                                             << "--price is required: the price per kWh, for example --price 0.34";
    // Amounts take a point or comma as decimal mark; a currency sign, a minus, or a thousands mark
    // followed by a second mark all fail.
    QTest::newRow("price with a currency sign") << QStringList{"statement", "--car", "Van", "--price", "0.34€"}
                                                << "--price \"0.34€\" is not an amount (expected a number with a "
                                                   "decimal point or comma and at most six decimals";
    QTest::newRow("negative price") << QStringList{"summary", "--price", "-0.34"} << "--price \"-0.34\" is not an amount";
    QTest::newRow("price with thousands") << QStringList{"summary", "--price", "1.000,5"} << "is not an amount";
    QTest::newRow("base fee of words") << QStringList{"statement", "--car", "Van", "--price", "0.34", "--base-fee",
                                                      "some"} << "--base-fee \"some\" is not an amount";
    // The code must be three letters; statementOptions shows lower case chf is accepted and raised
    // to CHF.
    QTest::newRow("currency sign") << QStringList{"statement", "--car", "Van", "--price", "0.34", "--currency", "€"}
                                   << "--currency \"€\" is not a currency code (expected three letters, such as EUR)";
    // Unlike list, which accepts an open end in queries_data, a statement needs a closed range or
    // a month.
    QTest::newRow("statement from without to") << QStringList{"statement", "--car", "Van", "--price", "0.34", "--from",
                                                              "2026-11-01"} << "needs both --from and --to, or --month";
    QTest::newRow("empty pdf name") << QStringList{"statement", "--car", "Van", "--price", "0.34", "--pdf="}
                                    << "--pdf needs a file name";
    // The power must be above 0, so 0 itself fails.
    QTest::newRow("power of zero") << QStringList{"check", "--max-power", "0"}
                                   << "--max-power \"0\" is not a power (expected kW above 0";
    // --price belongs to summary and statement; list rejects it as unknown.
    QTest::newRow("price on list") << QStringList{"list", "--price", "0.34"} << "list: Unknown option 'price'";
    // help checks its COMMAND the same way the top level does.
    QTest::newRow("help for no command") << QStringList{"help", "show"} << "Unknown command \"show\"";
    // Single-value options may not repeat; --car may, except that statement takes it once.
    QTest::newRow("from twice") << QStringList{"list", "--from", "2026-11-01", "--from", "2026-11-02"}
                                << "--from may be given only once";
    QTest::newRow("price twice") << QStringList{"summary", "--price", "0.34", "--price", "0.30"}
                                 << "summary: --price may be given only once";
    QTest::newRow("driver twice") << QStringList{"statement", "--car", "Van", "--price", "0.34", "--driver", "Anna",
                                                 "--driver", "Ben"} << "--driver may be given only once";
    QTest::newRow("power twice") << QStringList{"check", "--max-power", "11", "--max-power", "22"}
                                 << "check: --max-power may be given only once";
    // list takes no positional argument and export exactly one FILE, where "-" is accepted as
    // commandOptions_data shows.
    QTest::newRow("list with an argument") << QStringList{"list", "extra"} << "list: unexpected argument \"extra\"";
    QTest::newRow("export without file") << QStringList{"export"} << "export: no FILE given";
    QTest::newRow("export with two files") << QStringList{"export", "a.csv", "b.csv"}
                                           << "unexpected argument \"b.csv\" after FILE";
}

// Beyond the expected fragment, every error must leave no command chosen and no help text, so a
// caller never both reports and runs.
void TestToolCommandLine::usageErrors()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);

    const ToolRequest request = parse(arguments);
    QVERIFY2(request.usageError.contains(message), qPrintable(request.usageError));
    QCOMPARE(request.command, ToolRequest::CommandNone);
    QVERIFY(request.helpText.isEmpty());
    // Every error says where to read more; one of a command's options, that command's help.
    QVERIFY2(request.usageError.contains(QLatin1String("--help")), qPrintable(request.usageError));
    // Errors raised inside a command start with its name and a colon, as in "list: Unknown option
    // 'colour'". value(0) is empty for the no-command row, so that row never reaches constFirst.
    if (request.usageError.startsWith(arguments.value(0) + QLatin1Char(':')))
        QVERIFY2(request.usageError.endsWith(QStringLiteral("; see \"chargingsessions %1 --help\"")
                                             .arg(arguments.constFirst())), qPrintable(request.usageError));
}

// With the today date fixed through ToolCommandLine::todayVariable, a statement without days
// covers the calendar month before: 2027-03-31 gives 2027-02-01 to 2027-02-28, selecting sessions
// by their end.
void TestToolCommandLine::statementOptions()
{
    qputenv(ToolCommandLine::todayVariable, "2027-03-31");
    // 0,34 parses as 340000 and 4.2 as 4200000: amounts are kept as whole millionths of the
    // currency unit.
    const ToolRequest lastMonth = parse({"statement", "--car", "Family car", "--price", "0,34", "--base-fee", "4.2",
                                         "--currency", "chf", "--driver", "Anna Berger", "--csv", "a.csv", "--pdf",
                                         "a.pdf", "--max-power", "11"});
    QVERIFY2(lastMonth.usageError.isEmpty(), qPrintable(lastMonth.usageError));
    QCOMPARE(lastMonth.command, ToolRequest::CommandStatement);
    QCOMPARE(lastMonth.query.fromDate(), QDate(2027, 2, 1));
    QCOMPARE(lastMonth.query.toDate(), QDate(2027, 2, 28));
    QVERIFY(lastMonth.query.selectsByEnd());
    QCOMPARE(lastMonth.query.carNames(), QStringList{"Family car"});
    QCOMPARE(lastMonth.query.carThingIds(), QStringList());
    QCOMPARE(lastMonth.statement.priceMillionths, 340000);
    QCOMPARE(lastMonth.statement.baseFeeMillionths, 4200000);
    QCOMPARE(lastMonth.statement.currency, QStringLiteral("CHF"));
    QCOMPARE(lastMonth.statement.driver, QStringLiteral("Anna Berger"));
    QCOMPARE(lastMonth.statement.csvPath, QStringLiteral("a.csv"));
    QCOMPARE(lastMonth.statement.pdfPath, QStringLiteral("a.pdf"));
    // madeOn is the today date itself, not the last day of the range.
    QCOMPARE(lastMonth.statement.madeOn, QDate(2027, 3, 31));
    QCOMPARE(lastMonth.maxPowerKw, 11.0);

    // In January the month before lies in the previous year: 2027-01-05 gives 2026-12-01 as the
    // first day.
    qputenv(ToolCommandLine::todayVariable, "2027-01-05");
    const ToolRequest january = parse({"statement", "--car", carA, "--price", "0.34"});
    QCOMPARE(january.query.fromDate(), QDate(2026, 12, 1));
    QCOMPARE(january.query.carThingIds(), QStringList{carA});

    // The variable must be YYYY-MM-DD like --from; a day-first form is a usage error that names
    // the variable.
    qputenv(ToolCommandLine::todayVariable, "05.01.2027");
    QVERIFY(parse({"statement", "--car", carA, "--price", "0.34"}).usageError.contains(
                QStringLiteral("CHARGINGSESSIONS_TODAY \"05.01.2027\" is not a date")));
    // Without the variable, today is the system date; unsetting it also keeps the fixed dates from
    // the slots that run after this one.
    qunsetenv(ToolCommandLine::todayVariable);
    const ToolRequest monthOfNow = parse({"statement", "--car", carA, "--price", "0.34"});
    QCOMPARE(monthOfNow.statement.madeOn, QDate::currentDate());
}

// Columns give the expected car ids, the bounds in Unix seconds with 0 for none, and three names
// in order: authorized user, trigger user, tag.
void TestToolCommandLine::queries_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("carThingIds");
    QTest::addColumn<qint64>("startTimestamp");
    QTest::addColumn<qint64>("endTimestamp");
    QTest::addColumn<QStringList>("names");

    // Three null strings: a row without --user, --trigger-user or --tag expects all three name
    // fields empty.
    const QStringList noNames {QString(), QString(), QString()};
    QTest::newRow("no filter") << QStringList{"list"} << QStringList() << qint64(0) << qint64(0) << noNames;
    // Ids keep the order given; braces are stripped and case is lowered, so "{" + carA.toUpper() +
    // "}" comes back as carA.
    QTest::newRow("cars in order, braces dropped")
            << QStringList{"list", "--car", carB, "--car", "{" + carA.toUpper() + "}"} << QStringList{carB, carA}
            << qint64(0) << qint64(0) << noNames;
    // 2026-11-01T00:00:00Z up to the last second of 2026-11-30.
    QTest::newRow("a month, to inclusive") << QStringList{"summary", "--from", "2026-11-01", "--to", "2026-11-30"}
                                           << QStringList() << qint64(1793491200) << qint64(1796083199) << noNames;
    // --to includes its whole day: one day runs to 1793491200 + 86400 - 1 = 1793577599, as the
    // month row runs to 1793491200 + 30 * 86400 - 1 = 1796083199.
    QTest::newRow("one day") << QStringList{"list", "--from=2026-11-01", "--to=2026-11-01"} << QStringList()
                             << qint64(1793491200) << qint64(1793577599) << noNames;
    // Without --to the end stays 0, which queries read as open.
    QTest::newRow("open end") << QStringList{"list", "--from", "2026-11-01"} << QStringList()
                              << qint64(1793491200) << qint64(0) << noNames;
    // Since 0 means no bound, a --from on the epoch day is moved to 1 so the bound stays set.
    QTest::newRow("the epoch is still a bound") << QStringList{"list", "--from", "1970-01-01"} << QStringList()
                                                << qint64(1) << qint64(0) << noNames;
    // --month 2026-11 yields the same bounds as giving its first and last day.
    QTest::newRow("a month") << QStringList{"list", "--month", "2026-11"} << QStringList()
                             << qint64(1793491200) << qint64(1796083199) << noNames;
    // Names stay out of carThingIds, the only car list these rows compare.
    QTest::newRow("cars by name go to no service") << QStringList{"summary", "--car", "Family car"} << QStringList()
                                                   << qint64(0) << qint64(0) << noNames;
    QTest::newRow("user, trigger user and tag")
            << QStringList{"export", "--user", "alice", "--trigger-user", "carol", "--tag", "tag-c", "-"}
            << QStringList() << qint64(0) << qint64(0) << QStringList{"alice", "carol", "tag-c"};
}

// Every row must parse cleanly before the query's fields are compared one by one.
void TestToolCommandLine::queries()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, carThingIds);
    QFETCH(qint64, startTimestamp);
    QFETCH(qint64, endTimestamp);
    QFETCH(QStringList, names);

    const ToolRequest request = parse(arguments);
    QVERIFY2(request.usageError.isEmpty(), qPrintable(request.usageError));
    QCOMPARE(request.query.carThingIds(), carThingIds);
    QCOMPARE(request.query.startTimestamp(), startTimestamp);
    QCOMPARE(request.query.endTimestamp(), endTimestamp);
    QCOMPARE(request.query.authorizedUsername(), names.at(0));
    QCOMPARE(request.query.triggerUsername(), names.at(1));
    QCOMPARE(request.query.authorizedTagHash(), names.at(2));
}

// Each row names the command, whether --json was set, the export FILE and --force; rows without
// them expect false and an empty path.
void TestToolCommandLine::commandOptions_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<ToolRequest::Command>("command");
    QTest::addColumn<bool>("json");
    QTest::addColumn<QString>("exportPath");
    QTest::addColumn<bool>("force");

    QTest::newRow("list") << QStringList{"list"} << ToolRequest::CommandList << false << QString() << false;
    QTest::newRow("list as JSON") << QStringList{"list", "--json"} << ToolRequest::CommandList << true << QString()
                                  << false;
    QTest::newRow("summary") << QStringList{"summary"} << ToolRequest::CommandSummary << false << QString() << false;
    // "-" is kept as the export path itself rather than read as an option.
    QTest::newRow("export to stdout") << QStringList{"export", "-"} << ToolRequest::CommandExport << false << "-"
                                      << false;
    QTest::newRow("statement") << QStringList{"statement", "--car", "Van", "--price", "0.34"}
                               << ToolRequest::CommandStatement << false << QString() << false;
    QTest::newRow("check") << QStringList{"check"} << ToolRequest::CommandCheck << false << QString() << false;
    QTest::newRow("export replacing") << QStringList{"export", "--force", "out.csv"} << ToolRequest::CommandExport
                                      << false << "out.csv" << true;
}

void TestToolCommandLine::commandOptions()
{
    QFETCH(QStringList, arguments);
    QFETCH(ToolRequest::Command, command);
    QFETCH(bool, json);
    QFETCH(QString, exportPath);
    QFETCH(bool, force);

    // Rows only get compared after parsing without error, so each also shows its options belong to
    // that command.
    const ToolRequest request = parse(arguments);
    QVERIFY2(request.usageError.isEmpty(), qPrintable(request.usageError));
    QCOMPARE(request.command, command);
    QCOMPARE(request.json, json);
    QCOMPARE(request.exportPath, exportPath);
    QCOMPARE(request.force, force);
}

// Rows pair a way of asking for help with fragments the text must hold; --help, -h, help COMMAND
// and --version all produce a help text.
void TestToolCommandLine::helpTexts_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("contents");

    QTest::newRow("tool") << QStringList{"--help"}
                          << QStringList{"Usage: chargingsessions COMMAND", "list", "summary", "export", "statement",
                                         "check", "Exit codes", "2  usage error", "help COMMAND", "--version"};
    QTest::newRow("list") << QStringList{"list", "--help"}
                          << QStringList{"Usage: chargingsessions list", "--json", "--car <CAR>",
                                         "--from and --to both include their day", "Exit codes", "--max-power <KW>"};
    QTest::newRow("help list") << QStringList{"help", "list"} << QStringList{"Usage: chargingsessions list", "--json"};
    QTest::newRow("statement") << QStringList{"statement", "--help"}
                               << QStringList{"Usage: chargingsessions statement --car CAR --price PRICE",
                                              "--price <PRICE>", "--base-fee <AMOUNT>", "--currency <CODE>",
                                              "--driver <NAME>", "--csv <FILE>", "--pdf <FILE>", "--month <YYYY-MM>",
                                              "in which it ended", "rounded to cents", "CHARGINGSESSIONS_TODAY"};
    QTest::newRow("check") << QStringList{"help", "check"}
                           << QStringList{"Usage: chargingsessions check", "--max-power", "more than 0.001 kWh"};
    QTest::newRow("version") << QStringList{"--version"} << QStringList{"chargingsessions 0."};
    QTest::newRow("summary") << QStringList{"summary", "-h"} << QStringList{"Usage: chargingsessions summary", "COLUMNS"};
    // --help still takes effect when it follows other options.
    QTest::newRow("export, after other options") << QStringList{"export", "--car", "broken", "--help"}
                                                 << QStringList{"export [options] FILE", "--force"};
}

// Help is a result, not an error: usageError stays empty and no command is chosen, so the caller
// prints the text instead of running.
void TestToolCommandLine::helpTexts()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, contents);

    const ToolRequest request = parse(arguments);
    QVERIFY2(request.usageError.isEmpty(), qPrintable(request.usageError));
    QCOMPARE(request.command, ToolRequest::CommandNone);
    for (const QString &content : contents)
        QVERIFY2(request.helpText.contains(content), qPrintable(content + " missing in:\n" + request.helpText));
}

// Every option of every command is shown with an example of its use.
void TestToolCommandLine::everyOptionHasAnExample()
{
    // The list must name every command that has its own help.
    for (const QString &command : QStringList{"list", "summary", "export", "statement", "check"}) {
        const QString help = parse({command, "--help"}).helpText;
        // Keeps the help from the Options: heading on, then cuts at the first blank line so later
        // sections are not read as options.
        const QString options = help.mid(help.indexOf(QStringLiteral("Options:")));
        // Splits before each line starting with two spaces and a dash; the lookahead keeps the
        // dash in the entry. The first piece is the heading, which mid(1) skips.
        const QStringList entries = options.left(options.indexOf(QStringLiteral("\n\n")))
                .split(QRegularExpression(QStringLiteral("\n  (?=-)")));
        // More than five pieces means at least five options, so a help text the split failed on
        // cannot pass with no entry checked.
        QVERIFY(entries.count() > 5);
        for (const QString &entry : entries.mid(1)) {
            if (entry.contains(QLatin1String("--help")))
                continue;
            QVERIFY2(entry.contains(QLatin1String("Example:")), qPrintable(command + ": " + entry));
        }
    }
}

// Runs the slots without a GUI application object.
QTEST_GUILESS_MAIN(TestToolCommandLine)

#include "testtoolcommandline.moc"
