/*
 * Tests the company-car charging statement end to end. Each case either parses a command line into
 * a statement over the fixture's sessions (statementFor), or builds a statement directly from
 * generated sessions. It then checks the sessions picked, the amount, the text and CSV output
 * against golden files, or the PDF as pdftotext extracts it. PDFs always go through
 * AtomicFileWriter, the same path the full-disk case exercises. initTestCase switches to UTC
 * before any case runs, so the printed times do not depend on the machine's zone.
 */
#include "toolsessionfixture.h"

#include <atomicfilewriter.h>
#include <billingamount.h>
#include <chargingstatement.h>
#include <scratchfilesystem.h>
#include <statementcsvformatter.h>
#include <statementpdfwriter.h>
#include <statementtextformatter.h>
#include <toolcommandline.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {

QByteArray readFile(const QString &path)
{
    QFile file(path);
    // An unreadable file yields a marker naming the path instead of empty bytes, so a failed
    // comparison shows which file was missing and can never match an empty golden file.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable: " + path.toUtf8() + ")");
}

QByteArray golden(const QString &name)
{
    return readFile(QStringLiteral(ZENQO_TOOL_TEST_DATA "/") + name);
}

// The statement a command line asks for, from the fixture's sessions, made
// on a fixed day.
ChargingStatement statementFor(const QStringList &arguments)
{
    // Set before parsing so that the default period and the made-on day come from a fixed date
    // rather than the clock, making every run produce the same statement.
    qputenv(ToolCommandLine::todayVariable, "2027-01-05");
    const ToolRequest request = ToolCommandLine::parse(QStringList{QStringLiteral("chargingsessions"),
                                                                   QStringLiteral("statement")} + arguments);
    // qFatal stops the whole test program, not just the current row, on a command line the parser
    // rejects.
    if (!request.usageError.isEmpty())
        qFatal("%s", qPrintable(request.usageError));
    return ChargingStatement::forRequest(request, request.query.select(ToolSessionFixture::statementSessions()));
}

// The car is given as "family CAR", yet pdf() expects "Family car" in the output. The price uses a
// decimal comma, while the base fee uses a point.
const QStringList december {"--car", "family CAR", "--month", "2026-12", "--price", "0,34", "--base-fee", "4.20",
                            "--driver", "Anna Berger"};

// The text of the statement's PDF as poppler's pdftotext reads it, pages
// separated by form feeds; empty when it cannot.
QString pdfText(const ChargingStatement &statement, const QString &path)
{
    // Looked up on PATH; when it is absent the caller's non-empty check fails rather than the case
    // being skipped.
    const QString pdftotext = QStandardPaths::findExecutable(QStringLiteral("pdftotext"));
    QString error;
    if (pdftotext.isEmpty()) {
        qWarning("pdftotext (poppler-utils, see scripts/install-deps.sh) is not installed");
        return QString();
    }
    // Checking the "%PDF-" header also catches a writer that reports success but writes something
    // else. In that case error may still be empty.
    if (!AtomicFileWriter::write(path, [&statement](QIODevice *file) { return StatementPdfWriter::write(statement, file); },
                                 &error) || !readFile(path).startsWith("%PDF-")) {
        qWarning("%s", qPrintable(error));
        return QString();
    }
    QProcess reader;
    // -layout keeps table columns apart with spaces, which the row count in pdfOfAMonthOfSessions
    // relies on. The "-" sends the text to standard output.
    reader.start(pdftotext, {QStringLiteral("-layout"), path, QStringLiteral("-")});
    // A timeout after 60 seconds or a nonzero exit code gives an empty string, like every other
    // failure here.
    if (!reader.waitForFinished(60000) || reader.exitCode() != 0)
        return QString();
    return QString::fromUtf8(reader.readAllStandardOutput());
}

QStringList sessionIds(const ChargingStatement &statement)
{
    QStringList ids;
    // Keeps the statement's own order, so comparisons check order as well as membership.
    for (const ChargingStatement::Line &line : statement.lines())
        ids.append(line.sessionId);
    return ids;
}

}

// The company-car statement: which sessions it counts, its amount, and its
// three forms (terminal text and CSV as golden files, the PDF as a PDF
// reader sees it).
class TestStatement : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void amounts_data();
    void amounts();
    void sessionsOfThePeriod_data();
    void sessionsOfThePeriod();
    void text();
    void csv();
    void noSessions();
    void pdf();
    void pdfOfAMonthOfSessions();
    void fullDiskLeavesNoFile();
};

void TestStatement::initTestCase()
{
    ToolSessionFixture::useUtc();
}

void TestStatement::amounts_data()
{
    QTest::addColumn<qint64>("wattHours");
    QTest::addColumn<QString>("price");
    QTest::addColumn<QString>("fee");
    QTest::addColumn<QString>("amount");

    // 1.955 as a double is 1.95499999...: rounding before the end, or in
    // binary, loses the cent.
    QTest::newRow("half a cent rounds up, once") << qint64(5750) << "0.34" << "0" << "1.96";
    // 5.75 kWh at 0.34 gives 1.955, plus the 4.20 fee gives 6.155, which is expected as 6.16.
    // Comma decimals are accepted for both price and fee.
    QTest::newRow("decimal comma, with a fee") << qint64(5750) << "0,34" << "4,20" << "6.16";
    // 412.345 kWh x 0.34 = 140.1973, which is expected as 140.20.
    QTest::newRow("flat 2026 rate, a full month") << qint64(412345) << "0.34" << "0" << "140.20";
    // 1 kWh x 0.123456 = 0.123456; all six decimals must parse, and the amount still rounds to
    // 0.12.
    QTest::newRow("six decimals") << qint64(1000) << "0.123456" << "0" << "0.12";
    // With no energy, the amount is the fee alone, shown with two decimals.
    QTest::newRow("nothing charged, only the fee") << qint64(0) << "0.34" << "4.2" << "4.20";
    QTest::newRow("whole price") << qint64(2500) << "1" << "0" << "2.50";
}

void TestStatement::amounts()
{
    QFETCH(qint64, wattHours);
    QFETCH(QString, price);
    QFETCH(QString, fee);
    QFETCH(QString, amount);

    qint64 priceMillionths = 0;
    qint64 feeMillionths = 0;
    QVERIFY(BillingAmount::parseMillionths(price, &priceMillionths));
    QVERIFY(BillingAmount::parseMillionths(fee, &feeMillionths));
    QCOMPARE(BillingAmount::centsText(BillingAmount::cents(wattHours, priceMillionths, feeMillionths)), amount);
}

void TestStatement::sessionsOfThePeriod_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("sessionIds");
    QTest::addColumn<QString>("kWh");

    // Session selection does not depend on the price, but the command line requires one.
    const QStringList price {"--price", "0.34"};
    // Session 11 began on 30 November and ended on 1 December.
    QTest::newRow("November: not the session that ended on 1 December")
            << QStringList{"--car", "Family car", "--month", "2026-11"} + price << QStringList{"7"} << "12.500";
    QTest::newRow("December: it, oldest first")
            << QStringList{"--car", "Family car", "--month", "2026-12"} + price << QStringList{"11", "9", "10"}
            << "5.750";
    QTest::newRow("the other car") << QStringList{"--car", "VAN", "--month", "2026-12"} + price << QStringList{"12"}
                                   << "14.000";
    // A one-day range on 30 November selects nothing, because session 11 counts on the day it
    // ended.
    QTest::newRow("days, by the day a session ended")
            << QStringList{"--car", "Family car", "--from", "2026-11-30", "--to", "2026-11-30"} + price << QStringList()
            << "0.000";
    // The fixture is made on 2027-01-05.
    QTest::newRow("last month by default") << QStringList{"--car", "Family car"} + price
                                           << QStringList{"11", "9", "10"} << "5.750";
}

void TestStatement::sessionsOfThePeriod()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, sessionIds);
    QFETCH(QString, kWh);

    const ChargingStatement statement = statementFor(arguments);
    // The leading :: picks the helper function, since the local sessionIds from QFETCH hides it.
    QCOMPARE(::sessionIds(statement), sessionIds);
    QCOMPARE(BillingAmount::kWhText(statement.totalWattHours()), kWh);
}

void TestStatement::text()
{
    const QString text = StatementTextFormatter::format(statementFor(december));
    // The golden file is decoded as UTF-8 and compared as text, whereas the CSV below is compared
    // byte for byte.
    QCOMPARE(text, QString::fromUtf8(golden(QStringLiteral("statement-2026-12.txt"))));
}

void TestStatement::csv()
{
    QCOMPARE(StatementCsvFormatter::format(statementFor(december)), golden(QStringLiteral("statement-2026-12.csv")));
}

void TestStatement::noSessions()
{
    // October has no fixture sessions for this car, so only the base fee is billed.
    const ChargingStatement statement = statementFor({"--car", "Family car", "--month", "2026-10", "--price", "0.34",
                                                      "--base-fee", "4.2"});
    const QString text = StatementTextFormatter::format(statement);
    QVERIFY2(text.contains(QStringLiteral("No sessions ended in this period.")), qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("Amount:    4.20 EUR (0.000 kWh x 0.34 EUR + 4.20 EUR)")), qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("Car:       Family car")), qPrintable(text));
}

void TestStatement::pdf()
{
    QTemporaryDir directory;
    QVERIFY(directory.isValid());
    // A name with letters that fonts like to join.
    const QString text = pdfText(statementFor(december.mid(0, 8) + QStringList{"--driver", "Anna Pfiffner"}),
                                 directory.filePath(QStringLiteral("statement.pdf")));
    QVERIFY(!text.isEmpty());
    for (const QString &expected : {QStringLiteral("Statement of home charging for a company car"),
                                    QStringLiteral("Family car"), QStringLiteral("Anna Pfiffner"),
                                    QStringLiteral("December 2026"), QStringLiteral("serial number WB-0042"),
                                    QStringLiteral("5.750 kWh"), QStringLiteral("6.16 EUR"),
                                    QStringLiteral("2026-12-01 00:15"), QStringLiteral("kWh per day"),
                                    QStringLiteral("session 10"), QStringLiteral("Made on 2027-01-05")})
        QVERIFY2(text.contains(expected), qPrintable(expected + " missing in:\n" + text));
    // No text naming the other car, spelled this way, may appear in this car's PDF.
    QVERIFY2(!text.contains(QStringLiteral("Van")), qPrintable(text));
}

// Four sessions a day for a month run over several pages; each page that
// goes on with the table repeats its header, and no session is lost.
void TestStatement::pdfOfAMonthOfSessions()
{
    QList<QVariantMap> sessions;
    const qint64 december1 = 1796083200;
    for (int index = 0; index < 124; ++index) {
        // Sessions start six hours apart and last one hour, so 124 of them make four a day for 31
        // days.
        const qint64 start = december1 + index * 6 * 3600;
        // Ids start at 100, and each session moves the meter on by 2 from where the previous one
        // stopped.
        sessions.append(ToolSessionFixture::checkSession(QString::number(100 + index), start, start + 3600,
                                                         1000.0 + index * 2, 1000.0 + index * 2 + 2, 2.0));
    }
    StatementOptions options;
    // 340000 millionths is a price of 0.34, with no base fee set.
    options.priceMillionths = 340000;
    options.madeOn = QDate(2027, 1, 5);
    const ChargingStatement statement(sessions, QStringLiteral("Family car"), QDate(2026, 12, 1), QDate(2026, 12, 31),
                                      options, 22.0);
    QTemporaryDir directory;
    QVERIFY(directory.isValid());
    const QString text = pdfText(statement, directory.filePath(QStringLiteral("month.pdf")));
    QVERIFY(!text.isEmpty());
    // pdftotext ends each page with a form feed, so the count is the number of pages.
    const int pages = int(text.count(QLatin1Char('\f')));
    QVERIFY2(pages >= 3, qPrintable(text));
    // At most one page may lack the table header; every other page must repeat it.
    QVERIFY(text.count(QStringLiteral("Meter start")) >= pages - 1);
    // Each row prints 2.000 in its own column, and exactly 124 matches means no row was dropped or
    // repeated across page breaks.
    QCOMPARE(text.count(QStringLiteral("  2.000  ")), 124);
    // 124 x 2 = 248 kWh, and 248 x 0.34 = 84.32 EUR.
    QVERIFY2(text.contains(QStringLiteral("248.000 kWh")) && text.contains(QStringLiteral("84.32 EUR")), qPrintable(text));
}

// The disk fills up while the PDF is written: no half PDF, and an older
// statement of the same name stays as it was.
void TestStatement::fullDiskLeavesNoFile()
{
    QTemporaryDir directory;
    QVERIFY(directory.isValid());
    ScratchFileSystem disk;
    // A 256 KiB tmpfs lets the disk really run out; the case is skipped where it cannot be
    // mounted.
    if (!disk.mountTmpfs(directory.filePath(QStringLiteral("disk")), 256 * 1024))
        QSKIP(qPrintable(disk.errorString()));
    const QString older = disk.directory() + QStringLiteral("/older.pdf");
    const QString fresh = disk.directory() + QStringLiteral("/fresh.pdf");
    QFile olderFile(older);
    // The older statement is written before the disk fills, so it must survive the later failed
    // write.
    QVERIFY(olderFile.open(QIODevice::WriteOnly) && olderFile.write("an older statement\n") > 0);
    olderFile.close();
    QVERIFY(disk.fill(1024));

    const ChargingStatement statement = statementFor(december);
    // Both replacing an existing file and creating a new one must fail, and each must report an
    // error that names its path.
    for (const QString &path : {older, fresh}) {
        QString error;
        QVERIFY(!AtomicFileWriter::write(path, [&statement](QIODevice *file) {
            return StatementPdfWriter::write(statement, file);
        }, &error));
        QVERIFY2(error.startsWith(QStringLiteral("Cannot write \"%1\": ").arg(path)), qPrintable(error));
    }
    QCOMPARE(readFile(older), QByteArray("an older statement\n"));
    QVERIFY(!QFile::exists(fresh));
    // Hidden files are listed too, so a leftover temporary file with "pdf" in its name would also
    // show up.
    QCOMPARE(QDir(disk.directory()).entryList(QDir::Files | QDir::Hidden).filter(QStringLiteral("pdf")),
             QStringList{QStringLiteral("older.pdf")});
}

// QTEST_MAIN supplies main(), which runs every private slot in declaration order.
QTEST_MAIN(TestStatement)

#include "teststatement.moc"
