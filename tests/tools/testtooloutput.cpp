/*
 * Feeds session maps from ToolSessionFixture through the tool's formatters and exporter and
 * compares what they produce, mostly as whole expected texts. The fixture supplies two sets of
 * maps, sessions and statementSessions, plus single maps from checkSession. The text formatters
 * and SessionCheck read the maps directly, while the exporter first needs
 * ChargingSessionsDBusSessionMap::toSessions to turn them into Session values. Helpers in the
 * anonymous namespace read the expected report and files in temporary directories and cut
 * formatter output into lines and sections. initTestCase switches to UTC first, since every
 * printed time depends on it.
 */
#include "toolsessionfixture.h"

#include <billingamount.h>
#include <chargingsessionsdbussessionmap.h>
#include <checkformatter.h>
#include <sessioncheck.h>
#include <sessionexporter.h>
#include <sessionjsonformatter.h>
#include <sessionsummary.h>
#include <sessiontableformatter.h>
#include <summaryformatter.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

namespace {

QByteArray fixtureReport()
{
    // A missing expected report aborts the whole run through qFatal rather than failing one
    // comparison.
    QFile file(QStringLiteral(ZENQO_TOOL_TEST_DATA "/fixture-report.csv"));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("Cannot read the expected report %s", qPrintable(file.fileName()));
    return file.readAll();
}

// A file that cannot be opened yields a marker text instead of empty bytes, so it cannot match
// expected content by accident.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}

// True only when the file opened and every byte went out in one write.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Splitting at each newline leaves an empty last entry when the text ends in one; the line counts
// below include it.
QStringList lines(const QString &text)
{
    return text.split(QLatin1Char('\n'));
}

// The text up to the first blank line: for summary output, the per-car table with its heading.
QString carSection(const QString &text)
{
    return text.left(text.indexOf(QStringLiteral("\n\n")));
}

}

// What the tool prints and writes, from session maps as the service
// delivers them: the table, the summary with its bars, JSON, and the CSV
// export that has to match the mailed report byte for byte.
class TestToolOutput : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void table();
    void tableKeepsEachSessionOnOneLine();
    void summary();
    void summaryWithPrice();
    void checkReasons_data();
    void checkReasons();
    void checkTable();
    void barsScaleToWidth_data();
    void barsScaleToWidth();
    void json();
    void noSessions();

    void exportMatchesReport();
    void exportToFiles_data();
    void exportToFiles();
    void exportToFullDevice();
};

void TestToolOutput::initTestCase()
{
    ToolSessionFixture::useUtc();
}

// IDs are right-aligned to the widest, and session 10 with 0.00 kWh gets a ! in the Check column
// plus a closing note counting such sessions.
void TestToolOutput::table()
{
    const QString expected = QStringLiteral(
            "ID  Charger         Car         Start             End               Duration    kWh  Authorized  Trigger  Check\n"
            " 7  Garage wallbox  Family car  2026-11-03 08:00  2026-11-03 10:30      2:30  12.50  alice\n"
            " 8  Carport; east   Van         2026-11-20 18:00  2026-11-20 21:15      3:15  30.25  bob         carol\n"
            " 9  Garage wallbox  Family car  2026-12-01 07:00  2026-12-01 07:45      0:45   5.00  alice\n"
            "10  Garage wallbox  Family car  2026-12-02 22:10  2026-12-02 23:05      0:55   0.00                       !\n"
            "! The numbers of 1 session cannot be true; \"chargingsessions check\" says why.\n");
    QCOMPARE(SessionTableFormatter::format(ToolSessionFixture::sessions()), expected);
}

// Control characters would split the row: the newline becomes a space and the carriage return and
// tab one each, so "Family\ncar\r\tnew" prints as "Family car  new". The three lines are the
// header, the row and the empty piece after the final newline.
void TestToolOutput::tableKeepsEachSessionOnOneLine()
{
    QList<QVariantMap> sessions = ToolSessionFixture::sessions().mid(0, 1);
    sessions[0][QStringLiteral("carName")] = QStringLiteral("Family\ncar\r\tnew");
    const QStringList tableLines = lines(SessionTableFormatter::format(sessions));
    QCOMPARE(tableLines.count(), 3);
    QVERIFY2(tableLines.at(1).contains(QStringLiteral("Family car  new")), qPrintable(tableLines.at(1)));
}

void TestToolOutput::summary()
{
    // At width 60 the Van's row leaves 60 - 38 = 22 columns, so its 30.25 kWh gets 22 signs and
    // the 12.50 row gets qRound(22 * 12.50 / 30.25) = 9.
    const QString expected = QStringLiteral(
            "Per car and month\n"
            "Car         Month    Sessions    kWh\n"
            "Family car  2026-11         1  12.50  #########\n"
            "Family car  2026-12         2   5.00  ####\n"
            "Van         2026-11         1  30.25  ######################\n"
            "\n"
            "Per authorized user\n"
            "User    Sessions    kWh\n"
            "(none)         1   0.00\n"
            "alice          2  17.50  #############\n"
            "bob            1  30.25  ######################\n"
            "\n"
            "Total: 4 sessions, 47.75 kWh\n");
    // One scale for both tables: the Van's 30.25 kWh and bob's draw alike.
    QCOMPARE(SummaryFormatter::format(SessionSummary(ToolSessionFixture::sessions()), 60), expected);
}

// The month a session ended in, as the statement counts it; amounts to the cent.
void TestToolOutput::summaryWithPrice()
{
    // Each row is priced to the cent: 5.75 * 0.34 = 1.955 prints 1.96 and 30.25 * 0.34 = 10.285
    // prints 10.29. The total, 21.26, is the sum of the printed rows, not 62.50 * 0.34 = 21.25.
    const QString expected = QStringLiteral(
            "Per car and month\n"
            "Car         Month    Sessions    kWh    EUR\n"
            "Family car  2026-11         1  12.50   4.25  ##########\n"
            "Family car  2026-12         3   5.75   1.96  #####\n"
            "Van         2026-11         1  30.25  10.29  #########################\n"
            "Van         2026-12         1  14.00   4.76  ############\n"
            "\n"
            "Per authorized user\n"
            "User    Sessions    kWh\n"
            "(none)         1   0.00\n"
            "alice          3  18.25  ###############\n"
            "bob            2  44.25  #####################################\n"
            "\n"
            "Total: 6 sessions, 62.50 kWh, 21.26 EUR at 0.34 EUR per kWh\n");
    StatementOptions pricing;
    QVERIFY(BillingAmount::parseMillionths(QStringLiteral("0,34"), &pricing.priceMillionths));
    // Only the price is set. bob's 44.25 kWh, the most in either table, gets 37 signs, and the
    // Van's November gets qRound(37 * 30.25 / 44.25) = 25.
    QCOMPARE(SummaryFormatter::format(SessionSummary(ToolSessionFixture::statementSessions()), 70, pricing), expected);

    // With one session the total line uses the singular.
    const QString one = SummaryFormatter::format(SessionSummary(ToolSessionFixture::sessions().mid(0, 1)), 60);
    QVERIFY2(one.endsWith(QStringLiteral("Total: 1 session, 12.50 kWh\n")), qPrintable(one));
}

void TestToolOutput::checkReasons_data()
{
    // Each row pairs a map built by checkSession from an id, start and end in Unix seconds, meter
    // readings at start and end and the energy, with the reasons expected, empty when nothing is
    // wrong.
    QTest::addColumn<QVariantMap>("session");
    QTest::addColumn<QStringList>("reasons");

    // 10 kWh from 08:00 to 10:00 (5 kW) on a meter from 100 to 110.
    const QVariantMap good = ToolSessionFixture::checkSession(QStringLiteral("1"), 1793692800, 1793700000, 100.0, 110.0, 10.0);
    QTest::newRow("looks right") << good << QStringList();
    // 12 kWh in 1800 seconds is 12 / 0.5 h = 24 kW on average, above the 22 kW limit.
    QTest::newRow("power above 22 kW")
            << ToolSessionFixture::checkSession(QStringLiteral("2"), 1793692800, 1793694600, 100.0, 112.0, 12.0)
            << QStringList{"average power 24.0 kW above 22 kW"};
    // An end reading below the start is reported with both readings to four decimals.
    QTest::newRow("meter reset")
            << ToolSessionFixture::checkSession(QStringLiteral("3"), 1793692800, 1793700000, 5000.0, 3.5, 3.5)
            << QStringList{"meter at the end (3.5000 kWh) below the meter at the start (5000.0000 kWh), a meter reset"};
    QTest::newRow("zero energy")
            << ToolSessionFixture::checkSession(QStringLiteral("4"), 1793692800, 1793700000, 100.0, 100.0, 0.0)
            << QStringList{"zero energy (0.0000 kWh)"};
    // A gap of 0.002 kWh between the energy and 110 - 100 is reported; the next row's 0.001 kWh is
    // not.
    QTest::newRow("energy apart from the meter")
            << ToolSessionFixture::checkSession(QStringLiteral("5"), 1793692800, 1793700000, 100.0, 110.0, 9.998)
            << QStringList{"energy 9.9980 kWh differs from the meter readings' difference 10.0000 kWh"};
    QTest::newRow("within the 0.001 kWh of the meter")
            << ToolSessionFixture::checkSession(QStringLiteral("6"), 1793692800, 1793700000, 100.0, 110.0, 9.999)
            << QStringList();
    // Both readings at 0 are taken as none recorded, so no meter or energy comparison is reported.
    QTest::newRow("no meter readings recorded")
            << ToolSessionFixture::checkSession(QStringLiteral("7"), 1793692800, 1793700000, 0.0, 0.0, 10.0) << QStringList();
    // A zero duration gets this reason alone and no power figure.
    QTest::newRow("energy in no time")
            << ToolSessionFixture::checkSession(QStringLiteral("8"), 1793692800, 1793692800, 100.0, 101.0, 1.0)
            << QStringList{"1.0000 kWh in no time (end not after start)"};
}

void TestToolOutput::checkReasons()
{
    QFETCH(QVariantMap, session);
    QFETCH(QStringList, reasons);

    QCOMPARE(SessionCheck::reasons(session), reasons);
}

void TestToolOutput::checkTable()
{
    // Session 10's -0.0004 kWh counts as zero energy and its meter went back, so it gets two
    // reasons. The second sits on its own line under the Reason column, with energy to four
    // decimals unlike the table's 0.00.
    const QString expected = QStringLiteral(
            "ID  Car         Start             End                   kWh  Reason\n"
            "10  Family car  2026-12-02 22:10  2026-12-02 23:05  -0.0004  zero energy (-0.0004 kWh)\n"
            "                                                             meter at the end (117.4996 kWh) below the "
            "meter at the start (117.5000 kWh), a meter reset\n"
            "\n"
            "The numbers of 1 of 6 sessions cannot be true.\n");
    // Checked against 22 kW, the Van's 30.25 kWh over 3.25 hours, about 9.3 kW, passes.
    QCOMPARE(CheckFormatter::format(ToolSessionFixture::statementSessions(), 22.0), expected);
    // With 5 kW as the most, the Van's 9.3 kW in November are too much.
    QVERIFY(CheckFormatter::format(ToolSessionFixture::statementSessions(), 5.0).contains(
                QStringLiteral(" 8  Van         2026-11-20 18:00  2026-11-20 21:15  30.2500  average power 9.3 kW above 5 kW\n")));
    // When every session passes there is no table, only a sentence with the limit used.
    QCOMPARE(CheckFormatter::format(ToolSessionFixture::sessions().mid(0, 1), 22.0),
             QStringLiteral("The session looks right (average power up to 22 kW, meter readings and energy agree).\n"));
}

void TestToolOutput::barsScaleToWidth_data()
{
    // Each row gives a terminal width and the number of signs expected on the longest bar.
    QTest::addColumn<int>("width");
    // Of the Van's November, the month with the most kWh.
    QTest::addColumn<int>("longestBar");

    // The car rows need 38 columns before their bars.
    QTest::newRow("room for one column of bar") << 39 << 1;
    // Bars get what the width leaves after those 38 columns: 80 - 38 = 42 and 200 - 38 = 162; at
    // 38 or less no bar is drawn.
    QTest::newRow("80 columns") << 80 << 42;
    QTest::newRow("wide terminal") << 200 << 162;
    QTest::newRow("too narrow for bars") << 38 << 0;
    QTest::newRow("narrower than the numbers") << 20 << 0;
}

void TestToolOutput::barsScaleToWidth()
{
    QFETCH(int, width);
    QFETCH(int, longestBar);

    const QStringList carLines = lines(carSection(SummaryFormatter::format(SessionSummary(ToolSessionFixture::sessions()),
                                                                          width)));
    // The five lines are the section heading, the column header and three car rows, so
    // carLines.mid(2) holds the rows.
    QCOMPARE(carLines.count(), 5);
    QList<int> bars;
    for (const QString &line : carLines.mid(2)) {
        bars.append(int(line.count(QLatin1Char('#'))));
        // Line lengths are held to the width only when bars are drawn; with no room the rows may
        // run past it, as at width 20.
        if (longestBar > 0)
            QVERIFY2(line.size() <= width, qPrintable(line));
    }
    // November 12.5 kWh, December 5 kWh, the Van 30.25 kWh.
    QCOMPARE(bars.at(2), longestBar);
    // Shorter bars are rounded from the longest: at width 80, qRound(42 * 12.5 / 30.25) = 17 and
    // qRound(42 * 5.0 / 30.25) = 7.
    QCOMPARE(bars.at(0), qRound(longestBar * 12.5 / 30.25));
    QCOMPARE(bars.at(1), qRound(longestBar * 5.0 / 30.25));
    // The longest row fills the width exactly, neither short nor padded.
    if (longestBar > 0)
        QCOMPARE(carLines.at(4).size(), width);
}

// Each object keeps 15 fields, startTimestamp stays an integer, and energy is not rounded: the
// last session keeps its -0.0004.
void TestToolOutput::json()
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(SessionJsonFormatter::format(ToolSessionFixture::sessions()),
                                                           &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
    const QJsonArray array = document.array();
    QCOMPARE(array.count(), 4);
    const QJsonObject second = array.at(1).toObject();
    QCOMPARE(second.count(), 15);
    QCOMPARE(second.value("sessionId").toString(), QStringLiteral("8"));
    QCOMPARE(second.value("chargerName").toString(), QStringLiteral("Carport; east"));
    QCOMPARE(second.value("startTimestamp").toInteger(), 1795197600);
    QCOMPARE(second.value("sessionEnergy").toDouble(), 30.25);
    QCOMPARE(second.value("triggerSourceName").toString(), QStringLiteral("app"));
    QCOMPARE(array.at(3).toObject().value("sessionEnergy").toDouble(), -0.0004);
}

// Empty input gives a sentence in the text outputs but a valid empty JSON array for --json
// readers.
void TestToolOutput::noSessions()
{
    QCOMPARE(SessionTableFormatter::format({}), QStringLiteral("No sessions.\n"));
    QCOMPARE(SummaryFormatter::format(SessionSummary({}), 80), QStringLiteral("No sessions.\n"));
    QCOMPARE(SessionJsonFormatter::format({}).trimmed(), QByteArray("[\n]"));
}

// The exporter takes Session values, so the maps are converted first; the bytes must equal
// fixture-report.csv exactly.
void TestToolOutput::exportMatchesReport()
{
    QBuffer buffer;
    QVERIFY(buffer.open(QIODevice::WriteOnly));
    QString error;
    QVERIFY(SessionExporter::exportToDevice(&buffer, ChargingSessionsDBusSessionMap::toSessions(ToolSessionFixture::sessions()),
                                            &error));
    QCOMPARE(buffer.data(), fixtureReport());
}

void TestToolOutput::exportToFiles_data()
{
    // Rows give bytes already in the file, empty for none, whether replacing is allowed, and part
    // of the expected error, empty where export should succeed.
    QTest::addColumn<QByteArray>("existing");
    QTest::addColumn<bool>("replace");
    QTest::addColumn<QString>("error");

    QTest::newRow("new file") << QByteArray() << false << QString();
    QTest::newRow("new file, replace allowed") << QByteArray() << true << QString();
    QTest::newRow("existing file kept") << QByteArray("an older report\n") << false
                                        << QStringLiteral("exists already; give --force to replace it");
    QTest::newRow("existing file replaced") << QByteArray("an older report\n") << true << QString();
}

void TestToolOutput::exportToFiles()
{
    QFETCH(QByteArray, existing);
    QFETCH(bool, replace);
    QFETCH(QString, error);

    // A fresh directory for each row, so no earlier row's file counts as existing.
    QTemporaryDir directory;
    QVERIFY(directory.isValid());
    const QString path = directory.filePath(QStringLiteral("sessions.csv"));
    if (!existing.isEmpty())
        QVERIFY(writeFile(path, existing));

    QString message;
    const bool written = SessionExporter::exportToFile(path, replace,
                                                       ChargingSessionsDBusSessionMap::toSessions(ToolSessionFixture::sessions()),
                                                       &message);
    // An empty fragment is in any message, so succeeding rows are judged by the return value and
    // file content; a refused export must leave the old bytes as they were.
    QCOMPARE(written, error.isEmpty());
    QVERIFY2(message.contains(error), qPrintable(message));
    QCOMPARE(readFile(path), written ? fixtureReport() : existing);
    // Nothing left behind beside the report.
    QCOMPARE(QDir(directory.path()).entryList(QDir::Files), QStringList{QStringLiteral("sessions.csv")});
}

void TestToolOutput::exportToFullDevice()
{
    // /dev/full exists, so without replace it is refused as existing; with replace the write fails
    // and the message names the path.
    if (!QFile::exists(QStringLiteral("/dev/full")))
        QSKIP("This machine has no /dev/full");
    const QList<Session> sessions = ChargingSessionsDBusSessionMap::toSessions(ToolSessionFixture::sessions());
    QString error;
    QVERIFY(!SessionExporter::exportToFile(QStringLiteral("/dev/full"), false, sessions, &error));
    QVERIFY2(error.contains(QStringLiteral("exists already")), qPrintable(error));
    QVERIFY(!SessionExporter::exportToFile(QStringLiteral("/dev/full"), true, sessions, &error));
    QVERIFY2(error.startsWith(QStringLiteral("Cannot write \"/dev/full\": ")), qPrintable(error));

    QTemporaryDir directory;
    QVERIFY(directory.isValid());
    // A directory is refused even when replacing is allowed.
    QVERIFY(!SessionExporter::exportToFile(directory.path(), true, sessions, &error));
    QVERIFY2(error.contains(QStringLiteral("is a directory")), qPrintable(error));
}

QTEST_GUILESS_MAIN(TestToolOutput)

#include "testtooloutput.moc"
