#include "toolsessionfixture.h"

#include <toolcommandline.h>

#include <QTest>

namespace {

const QString carA = QStringLiteral("0b6f5a1e-3d2c-4e8f-9a7b-1c2d3e4f5a6b");
const QString carB = QStringLiteral("7e8d9c0b-1a2f-4b3c-8d4e-5f6a7b8c9d0e");

ToolRequest parse(const QStringList &arguments)
{
    return ToolCommandLine::parse(QStringList{QStringLiteral("chargingsessions")} + arguments);
}

}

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
    void helpTexts_data();
    void helpTexts();
};

void TestToolCommandLine::initTestCase()
{
    ToolSessionFixture::useUtc();
}

void TestToolCommandLine::usageErrors_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");

    QTest::newRow("no command") << QStringList() << "No command given";
    QTest::newRow("unknown command") << QStringList{"show"} << "Unknown command \"show\"";
    QTest::newRow("option before the command") << QStringList{"--json", "list"} << "Unknown option \"--json\"";
    QTest::newRow("unknown option") << QStringList{"list", "--colour"} << "list: Unknown option 'colour'";
    QTest::newRow("option of another command") << QStringList{"summary", "--json"} << "summary: Unknown option 'json'";
    QTest::newRow("month that does not exist") << QStringList{"list", "--from", "2026-13-01"}
                                               << "--from \"2026-13-01\" is not a date (expected YYYY-MM-DD)";
    QTest::newRow("day that does not exist") << QStringList{"summary", "--to", "2026-02-30"}
                                             << "--to \"2026-02-30\" is not a date";
    QTest::newRow("word for a date") << QStringList{"list", "--from", "yesterday"} << "--from \"yesterday\" is not a date";
    QTest::newRow("date and time") << QStringList{"list", "--to", "2026-11-01T10:00"} << "is not a date";
    QTest::newRow("empty date") << QStringList{"list", "--from="} << "--from \"\" is not a date";
    QTest::newRow("from after to") << QStringList{"export", "--from", "2026-12-01", "--to", "2026-11-01", "out.csv"}
                                   << "export: --from 2026-12-01 is after --to 2026-11-01";
    QTest::newRow("car id that is not a UUID") << QStringList{"list", "--car", "car-1"}
                                               << "--car \"car-1\" is not a car thing id";
    QTest::newRow("second car id broken") << QStringList{"list", "--car", carA, "--car", carA.left(30)}
                                          << QStringLiteral("--car \"%1\" is not a car thing id").arg(carA.left(30));
    QTest::newRow("car without id") << QStringList{"list", "--car"} << "Missing value after '--car'";
    QTest::newRow("from twice") << QStringList{"list", "--from", "2026-11-01", "--from", "2026-11-02"}
                                << "--from may be given only once";
    QTest::newRow("list with an argument") << QStringList{"list", "extra"} << "list: unexpected argument \"extra\"";
    QTest::newRow("export without file") << QStringList{"export"} << "export: no FILE given";
    QTest::newRow("export with two files") << QStringList{"export", "a.csv", "b.csv"}
                                           << "unexpected argument \"b.csv\" after FILE";
}

void TestToolCommandLine::usageErrors()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);

    const ToolRequest request = parse(arguments);
    QVERIFY2(request.usageError.contains(message), qPrintable(request.usageError));
    QCOMPARE(request.command, ToolRequest::CommandNone);
    QVERIFY(request.helpText.isEmpty());
}

void TestToolCommandLine::queries_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("carThingIds");
    QTest::addColumn<qint64>("startTimestamp");
    QTest::addColumn<qint64>("endTimestamp");
    QTest::addColumn<QStringList>("names");

    const QStringList noNames {QString(), QString(), QString()};
    QTest::newRow("no filter") << QStringList{"list"} << QStringList() << qint64(0) << qint64(0) << noNames;
    QTest::newRow("cars in order, braces dropped")
            << QStringList{"list", "--car", carB, "--car", "{" + carA.toUpper() + "}"} << QStringList{carB, carA}
            << qint64(0) << qint64(0) << noNames;
    // 2026-11-01T00:00:00Z up to the last second of 2026-11-30.
    QTest::newRow("a month, to inclusive") << QStringList{"summary", "--from", "2026-11-01", "--to", "2026-11-30"}
                                           << QStringList() << qint64(1793491200) << qint64(1796083199) << noNames;
    QTest::newRow("one day") << QStringList{"list", "--from=2026-11-01", "--to=2026-11-01"} << QStringList()
                             << qint64(1793491200) << qint64(1793577599) << noNames;
    QTest::newRow("open end") << QStringList{"list", "--from", "2026-11-01"} << QStringList()
                              << qint64(1793491200) << qint64(0) << noNames;
    QTest::newRow("the epoch is still a bound") << QStringList{"list", "--from", "1970-01-01"} << QStringList()
                                                << qint64(1) << qint64(0) << noNames;
    QTest::newRow("user, trigger user and tag")
            << QStringList{"export", "--user", "alice", "--trigger-user", "carol", "--tag", "tag-c", "-"}
            << QStringList() << qint64(0) << qint64(0) << QStringList{"alice", "carol", "tag-c"};
}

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
    QTest::newRow("export to stdout") << QStringList{"export", "-"} << ToolRequest::CommandExport << false << "-"
                                      << false;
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

    const ToolRequest request = parse(arguments);
    QVERIFY2(request.usageError.isEmpty(), qPrintable(request.usageError));
    QCOMPARE(request.command, command);
    QCOMPARE(request.json, json);
    QCOMPARE(request.exportPath, exportPath);
    QCOMPARE(request.force, force);
}

void TestToolCommandLine::helpTexts_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("contents");

    QTest::newRow("tool") << QStringList{"--help"}
                          << QStringList{"Usage: chargingsessions COMMAND", "list", "summary", "export", "Exit codes",
                                         "2  usage error"};
    QTest::newRow("list") << QStringList{"list", "--help"}
                          << QStringList{"Usage: chargingsessions list", "--json", "--car <UUID>",
                                         "--from and --to both include their day", "Exit codes"};
    QTest::newRow("summary") << QStringList{"summary", "-h"} << QStringList{"Usage: chargingsessions summary", "COLUMNS"};
    QTest::newRow("export, after other options") << QStringList{"export", "--car", "broken", "--help"}
                                                 << QStringList{"export [options] FILE", "--force"};
}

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

QTEST_GUILESS_MAIN(TestToolCommandLine)

#include "testtoolcommandline.moc"
