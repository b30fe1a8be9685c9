// The report CSV: its exact bytes, and what happens when the file cannot be
// created or written completely.

#include "csvreportwriter.h"
#include "scratchfilesystem.h"
#include "session.h"

#include <QCoreApplication>
#include <QFile>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Times are given in UTC and held in local time, as the store delivers them.
QDateTime localTime(const char *utc)
{
    // The trailing Z makes the string parse as UTC; it is then converted to the zone set through
    // TZ in main.
    return QDateTime::fromString(QLatin1String(utc), Qt::ISODate).toLocalTime();
}

// Groups the text fields so that makeSession keeps a short argument list.
struct SessionTexts
{
    QString chargerName;
    QString serialNumber;
    QString carName;
    QStringList userFields;  // authorized username, display name, tag hash; trigger username, display name, source
};

Session makeSession(const QString &id, const SessionTexts &texts, const QDateTime &start, const QDateTime &end,
                    double energy, double meterStart, double meterEnd)
{
    Session session;
    session.setSessionId(id);
    session.setChargerName(texts.chargerName);
    session.setChargerSerialNumber(texts.serialNumber);
    session.setCarName(texts.carName);
    session.setStartTimestamp(start);
    session.setEndTimestamp(end);
    session.setSessionEnergy(energy);
    session.setEnergyStart(meterStart);
    session.setEnergyEnd(meterEnd);
    // Pads the user fields to six with empty strings, so a shorter list, or none as in the third
    // fixture, still fills all six setters.
    const QStringList user = texts.userFields + QStringList(6 - texts.userFields.size(), QString());
    session.setAuthorizedUsername(user.at(0));
    session.setAuthorizedDisplayName(user.at(1));
    session.setAuthorizedTagHash(user.at(2));
    session.setTriggerUsername(user.at(3));
    session.setTriggerDisplayName(user.at(4));
    session.setTriggerSourceName(user.at(5));
    return session;
}

// One line per trait of the format: plain, ";" in names with a negative
// energy and negative meters, an open session (end read as the epoch) with a
// non-ASCII name, formula-like texts and line breaks across the autumn clock change.
QList<Session> fixtureSessions()
{
    // fullDiskLeavesNoReport reuses these four by index modulo 4.
    return {
        makeSession(QStringLiteral("17"),
                    { "Wallbox Garage", "WB-1001", "Model 3", { "alice", "Alice", "sha256:tag", "alice", "Alice", "RFID" } },
                    localTime("2024-03-05T17:30:00Z"), localTime("2024-03-05T20:45:00Z"), 12.5, 1000.25, 1012.75),
        makeSession(QStringLiteral("18"), { "Car;port", "SN;42", "e-Golf", { "", "", "", "", "", "Rule" } },
                    localTime("2024-07-01T06:05:00Z"), localTime("2024-07-01T07:00:00Z"), -0.0004, -3.25, -3.2504),
        makeSession(QStringLiteral("19"), { QStringLiteral("Garage S\u00fcd"), "", "", {} },
                    localTime("2024-12-31T22:59:00Z"), QDateTime::fromSecsSinceEpoch(0), 0.0009, 5.0, 0.0),
        makeSession(QStringLiteral("20"),
                    { "=HYPERLINK(\"http://x\")", "-12", "+49 Car", { "@admin", "\tTab", ";=SUM(A1)", "bob", "Line\nBreak", "\rRule" } },
                    localTime("2024-10-27T00:30:00Z"), localTime("2024-10-27T02:10:00Z"), 7.12346, 0.0, 7.12346),
    };
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    // An unreadable file gives a marker instead of empty bytes, so a missing file cannot compare
    // equal to an empty one.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Keeps thousands of "Line" debug lines out of the test output.
class QuietDebug
{
public:
    // Filter rules apply to the whole process; the destructor clears them so later tests log as
    // before.
    QuietDebug() { QLoggingCategory::setFilterRules(QStringLiteral("ChargingSessions.debug=false")); }
    ~QuietDebug() { QLoggingCategory::setFilterRules(QString()); }
};

}

class TestCsvReportWriter : public QObject
{
    Q_OBJECT

private slots:
    void writesReportFormat();
    void emptyListWritesHeaderOnly();
    void existingFileIsNeverOverwritten();
    void unopenablePathIsRefused();
    void fullDiskLeavesNoReport_data();
    void fullDiskLeavesNoReport();
    void deviceWriteErrorIsReported();
};

void TestCsvReportWriter::writesReportFormat()
{
    QTemporaryDir directory;
    const QString path = directory.filePath(QStringLiteral("report.csv"));

    // The expected bytes are in a data file that QFINDTESTDATA finds through the source path set
    // in main.
    QVERIFY(CsvReportWriter::writeCsvReport(path, fixtureSessions()));
    QCOMPARE(readFile(path), readFile(QFINDTESTDATA("data/report.csv")));
}

void TestCsvReportWriter::emptyListWritesHeaderOnly()
{
    QTemporaryDir directory;
    const QString path = directory.filePath(QStringLiteral("report.csv"));

    // With no sessions the file holds exactly the header: 15 separators, so 16 columns.
    QVERIFY(CsvReportWriter::writeCsvReport(path, {}));
    const QByteArray content = readFile(path);
    QCOMPARE(content, CsvReportWriter::headerLine());
    QCOMPARE(content.count(';'), 15);
}

void TestCsvReportWriter::existingFileIsNeverOverwritten()
{
    QTemporaryDir directory;
    const QString path = directory.filePath(QStringLiteral("report.csv"));
    QFile existing(path);
    QVERIFY(existing.open(QIODevice::WriteOnly));
    existing.write("earlier report\n");
    existing.close();

    // ignoreMessage also fails the test if this warning is not emitted.
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("^Could not export data because the target csv file already exists")));
    QVERIFY(!CsvReportWriter::writeCsvReport(path, fixtureSessions()));
    // The refused write must leave the earlier content unchanged, byte for byte.
    QCOMPARE(readFile(path), QByteArray("earlier report\n"));
}

void TestCsvReportWriter::unopenablePathIsRefused()
{
    QTemporaryDir directory;
    // The parent directory does not exist, so the file cannot be opened.
    const QString path = directory.filePath(QStringLiteral("missing/report.csv"));

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(
        "^Could not export data because the target file could not be opened: .* error: .+")));
    QVERIFY(!CsvReportWriter::writeCsvReport(path, fixtureSessions()));
    // Nothing may be created, not even the missing directory.
    QCOMPARE(QDir(directory.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

void TestCsvReportWriter::fullDiskLeavesNoReport_data()
{
    QTest::addColumn<qint64>("bytesLeft");
    QTest::addColumn<int>("sessionCount");
    // A few lines fail only when the last buffered bytes are flushed.
    QTest::newRow("no room, one line") << qint64(0) << 1;
    // 3000 lines of fixture text need far more than 16 KiB, so the write fails partway through.
    QTest::newRow("some room, long report") << qint64(16 * 1024) << 3000;
}

void TestCsvReportWriter::fullDiskLeavesNoReport()
{
    QFETCH(qint64, bytesLeft);
    QFETCH(int, sessionCount);
    QTemporaryDir directory;
    ScratchFileSystem disk;
    // Mounting needs privileges; without them the test is skipped, not failed.
    if (!disk.mountTmpfs(directory.filePath(QStringLiteral("disk")), 64 * 1024))
        QSKIP(qPrintable(disk.errorString()));
    QVERIFY(disk.fill(bytesLeft));
    const QString path = disk.directory() + QStringLiteral("/report.csv");
    QList<Session> sessions;
    for (int i = 0; i < sessionCount; ++i)
        sessions << fixtureSessions().at(i % 4);

    // Declared before the write, so debug output stays muted for the whole export and is restored
    // when the slot returns.
    QuietDebug quiet;
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(
        "^Could not export data because the target file could not be written: .* error: .+")));
    QVERIFY(!CsvReportWriter::writeCsvReport(path, sessions));
    // After a failed write, no partial report may remain at the target path.
    QVERIFY(!QFile::exists(path));
}

// What an export to stdout relies on: a device that refuses bytes fails the write.
void TestCsvReportWriter::deviceWriteErrorIsReported()
{
    // Every write to this device fails for lack of space; systems without it skip the test.
    QFile full(QStringLiteral("/dev/full"));
    if (!full.open(QIODevice::WriteOnly))
        QSKIP("no /dev/full");

    QVERIFY(!CsvReportWriter::writeCsv(&full, fixtureSessions()));
    // The error must remain on the device, where a caller exporting to it can read it.
    QVERIFY(full.error() != QFileDevice::NoError);
}

int main(int argc, char *argv[])
{
    // The fixture's local times, clock change included, are Berlin times.
    qputenv("TZ", "Europe/Berlin");
    // TZ is set before the application object exists, so all local-time conversions in the
    // fixtures use that zone.
    QCoreApplication app(argc, argv);
    TestCsvReportWriter test;
    // A hand-written main needs this for QFINDTESTDATA to resolve paths against the test's source
    // directory.
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "testcsvreportwriter.moc"
