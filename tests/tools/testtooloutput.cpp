#include "toolsessionfixture.h"

#include <sessionexporter.h>
#include <sessionjsonformatter.h>
#include <sessionmapconverter.h>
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
    QFile file(QStringLiteral(ZENQO_TOOL_TEST_DATA "/fixture-report.csv"));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("Cannot read the expected report %s", qPrintable(file.fileName()));
    return file.readAll();
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QStringList lines(const QString &text)
{
    return text.split(QLatin1Char('\n'));
}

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

void TestToolOutput::table()
{
    const QString expected = QStringLiteral(
            "ID  Charger         Car         Start             End                 kWh  Authorized  Trigger\n"
            " 7  Garage wallbox  Family car  2026-11-03 08:00  2026-11-03 10:30  12.50  alice\n"
            " 8  Carport; east   Van         2026-11-20 18:00  2026-11-20 21:15  30.25  bob         carol\n"
            " 9  Garage wallbox  Family car  2026-12-01 07:00  2026-12-01 07:45   5.00  alice\n"
            "10  Garage wallbox  Family car  2026-12-02 22:10  2026-12-02 23:05   0.00\n");
    QCOMPARE(SessionTableFormatter::format(ToolSessionFixture::sessions()), expected);
}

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
            "alice          2  17.50  ####################\n"
            "bob            1  30.25  ###################################\n"
            "\n"
            "Total: 4 sessions, 47.75 kWh\n");
    QCOMPARE(SummaryFormatter::format(SessionSummary(ToolSessionFixture::sessions()), 60), expected);
}

void TestToolOutput::barsScaleToWidth_data()
{
    QTest::addColumn<int>("width");
    // Of the Van's November, the month with the most kWh.
    QTest::addColumn<int>("longestBar");

    // The car rows need 38 columns before their bars.
    QTest::newRow("room for one column of bar") << 39 << 1;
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
    QCOMPARE(carLines.count(), 5);
    QList<int> bars;
    for (const QString &line : carLines.mid(2)) {
        bars.append(int(line.count(QLatin1Char('#'))));
        if (longestBar > 0)
            QVERIFY2(line.size() <= width, qPrintable(line));
    }
    // November 12.5 kWh, December 5 kWh, the Van 30.25 kWh.
    QCOMPARE(bars.at(2), longestBar);
    QCOMPARE(bars.at(0), qRound(longestBar * 12.5 / 30.25));
    QCOMPARE(bars.at(1), qRound(longestBar * 5.0 / 30.25));
    if (longestBar > 0)
        QCOMPARE(carLines.at(4).size(), width);
}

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

void TestToolOutput::noSessions()
{
    QCOMPARE(SessionTableFormatter::format({}), QStringLiteral("No sessions.\n"));
    QCOMPARE(SummaryFormatter::format(SessionSummary({}), 80), QStringLiteral("No sessions.\n"));
    QCOMPARE(SessionJsonFormatter::format({}).trimmed(), QByteArray("[\n]"));
}

void TestToolOutput::exportMatchesReport()
{
    QBuffer buffer;
    QVERIFY(buffer.open(QIODevice::WriteOnly));
    QString error;
    QVERIFY(SessionExporter::exportToDevice(&buffer, SessionMapConverter::toSessions(ToolSessionFixture::sessions()),
                                            &error));
    QCOMPARE(buffer.data(), fixtureReport());
}

void TestToolOutput::exportToFiles_data()
{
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

    QTemporaryDir directory;
    QVERIFY(directory.isValid());
    const QString path = directory.filePath(QStringLiteral("sessions.csv"));
    if (!existing.isEmpty())
        QVERIFY(writeFile(path, existing));

    QString message;
    const bool written = SessionExporter::exportToFile(path, replace,
                                                       SessionMapConverter::toSessions(ToolSessionFixture::sessions()),
                                                       &message);
    QCOMPARE(written, error.isEmpty());
    QVERIFY2(message.contains(error), qPrintable(message));
    QCOMPARE(readFile(path), written ? fixtureReport() : existing);
    // Nothing left behind beside the report.
    QCOMPARE(QDir(directory.path()).entryList(QDir::Files), QStringList{QStringLiteral("sessions.csv")});
}

void TestToolOutput::exportToFullDevice()
{
    if (!QFile::exists(QStringLiteral("/dev/full")))
        QSKIP("This machine has no /dev/full");
    const QList<Session> sessions = SessionMapConverter::toSessions(ToolSessionFixture::sessions());
    QString error;
    QVERIFY(!SessionExporter::exportToFile(QStringLiteral("/dev/full"), false, sessions, &error));
    QVERIFY2(error.contains(QStringLiteral("exists already")), qPrintable(error));
    QVERIFY(!SessionExporter::exportToFile(QStringLiteral("/dev/full"), true, sessions, &error));
    QVERIFY2(error.startsWith(QStringLiteral("Cannot write \"/dev/full\": ")), qPrintable(error));

    QTemporaryDir directory;
    QVERIFY(directory.isValid());
    QVERIFY(!SessionExporter::exportToFile(directory.path(), true, sessions, &error));
    QVERIFY2(error.contains(QStringLiteral("is a directory")), qPrintable(error));
}

QTEST_GUILESS_MAIN(TestToolOutput)

#include "testtooloutput.moc"
