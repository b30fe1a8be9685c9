/*
 * Runs the built chargingsessions program as a child process against the sessions service on a
 * private system bus, and checks its exit codes, standard output and standard error. initTestCase
 * starts the bus and then the service once for all tests, and each test launches the tool through
 * runTool. runTool merges the given variables into this process's environment, forces TZ to UTC,
 * clears COLUMNS, and marks sanitizer reports with exit code -1. Tests that stop the service start
 * it again before they end, because later tests use the same running service.
 * storeLargerThanOneReply loads a large store into the service on its first data row and restarts
 * the service after its last row, so its rows depend on the order in which they are declared.
 */
#include <childprocess.h>
#include <chargingsessionsdatabase.h>
#include <chargingsessionsdbusnames.h>
#include <csvreportwriter.h>
#include <privatesystembus.h>
#include <sessionfetcher.h>
#include <sessionfixture.h>
#include <sessionsserviceprocess.h>
#include <trackingtesthost.h>

#include <QBuffer>
#include <QDBusConnection>
#include <QDBusContext>
#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimeZone>

#include <ctime>

namespace {

// Limit in milliseconds (one minute) for each tool run; it is also handed to the service process
// helper.
const int runTimeoutMs = 60000;
// Car ids given to --car. filters_data expects carA to match sessions 3 and 1, carB to match
// session 2, and carC to match none.
const QString carA = QStringLiteral("0b6f5a1e-3d2c-4e8f-9a7b-1c2d3e4f5a6b");
const QString carB = QStringLiteral("7e8d9c0b-1a2f-4b3c-8d4e-5f6a7b8c9d0e");
const QString carC = QStringLiteral("c3b2a190-8f7e-4d6c-b5a4-938271605f4e");
// nobody and nogroup on Debian, outside the group the bus policy admits.
const QStringList asOutsider {QStringLiteral("setpriv"), QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                              QStringLiteral("--clear-groups")};

// Result of one tool run. exitCode stays -1 when the tool timed out, crashed or printed a
// sanitizer report.
struct ToolRun
{
    int exitCode = -1;
    // Standard output as raw bytes, unless runTool redirected it to a file.
    QByteArray output;
    QString errorOutput;
};

// Runs true through the outsider prefix and returns true only if it started, ended normally and
// exited 0. A missing setpriv or a refused uid change therefore makes accessDenied skip instead of
// fail. waitForFinished uses the Qt default wait of 30 seconds.
bool canRunAsOutsider()
{
    QProcess process;
    process.start(asOutsider.constFirst(), asOutsider.mid(1) + QStringList{QStringLiteral("true")});
    return process.waitForFinished() && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// Collects the sessionId string of each array element, in array order. Input that is not a JSON
// array gives an empty list, and an element without sessionId gives an empty string in its place.
QStringList sessionIds(const QByteArray &json)
{
    QStringList ids;
    const QJsonArray array = QJsonDocument::fromJson(json).array();
    for (const QJsonValue &value : array)
        ids.append(value.toObject().value(QStringLiteral("sessionId")).toString());
    return ids;
}

}

// Takes GetSessions calls and never answers them. It answers introspection
// from a thread of its own while the caller waits in the test's thread.
class SilentSessionsService : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "io.zenqo.energy.chargingsessions")

public slots:
    // The argument types must match the GetSessions call on the bus, or the call is not routed to
    // this slot.
    QVariantList GetSessions(const QStringList &, qlonglong, qlonglong, const QString &, const QString &,
                             const QString &)
    {
        // A delayed reply makes Qt D-Bus send nothing for the return value. No reply is ever sent
        // later, so the caller waits until its own timeout.
        setDelayedReply(true);
        return QVariantList();
    }
};

// The built chargingsessions program, run as a person runs it, against the
// sessions service in a process of its own on a private system bus with the
// rules and policies of the installed system bus.
class TestChargingSessionsTool : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void listJson();
    void filters_data();
    void filters();
    void summaryFitsTheWidth();
    void exportFiles();
    void exportToFullOutput();
    void statement();
    void carsByName_data();
    void carsByName();
    void statementToUnwritableFiles();
    void usageErrorNeedsNoBus();
    void serviceAbsent();
    void busUnreachable();
    void accessDenied();
    void serviceNotAnswering();
    void storeLargerThanOneReply_data();
    void storeLargerThanOneReply();

private:
    // A non-empty outputFile sends the tool's standard output to that file instead of a pipe. A
    // non-empty asUser is a command prefix such as asOutsider that wraps the tool.
    ToolRun runTool(const QStringList &arguments, const QProcessEnvironment &environment = QProcessEnvironment(),
                    const QString &outputFile = QString(), const QStringList &asUser = QStringList());

    // Both are shared by every test; m_service must be running when a test ends so that the next
    // test can use it.
    PrivateSystemBus m_bus;
    SessionsServiceProcess m_service{QStringLiteral(ZENQO_SESSIONS_SERVICE_HOST), runTimeoutMs};
};

// TZ is set and tzset is called so the C library rereads TZ now, before any CSV is formatted in
// this process. The bus starts before the service, and a failed QVERIFY here stops the whole test
// case.
void TestChargingSessionsTool::initTestCase()
{
    // The tool runs in UTC; the CSV this program writes to compare must, too.
    qputenv("TZ", "UTC");
    ::tzset();
    QVERIFY2(m_bus.start(), qPrintable(m_bus.errorString()));
    QVERIFY(m_service.start());
}

void TestChargingSessionsTool::cleanupTestCase()
{
    // Only the service is stopped here; m_bus is left to its destructor.
    QVERIFY(m_service.stop());
}

void TestChargingSessionsTool::listJson()
{
    // Newest first: the fixture's three sessions come back as ids 3, 2, 1.
    const ToolRun run = runTool({QStringLiteral("list"), QStringLiteral("--json")});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.errorOutput, QString());
    QCOMPARE(sessionIds(run.output), QStringList({"3", "2", "1"}));
    const QJsonObject newest = QJsonDocument::fromJson(run.output).array().at(0).toObject();
    // 15 is the number of keys in each session object, so adding a JSON field or dropping one
    // changes this count.
    QCOMPARE(newest.count(), 15);
    QCOMPARE(newest.value("carName").toString(), QStringLiteral("Family car"));
    QCOMPARE(newest.value("triggerUsername").toString(), QStringLiteral("carol"));
    // An exact double comparison is fine here, because 12.5 is exactly representable in binary.
    QCOMPARE(newest.value("sessionEnergy").toDouble(), 12.5);
}

void TestChargingSessionsTool::filters_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("sessionIds");

    // The fixture's sessions lie between 2023-11-14 23:13 and 2023-11-15 04:13 UTC.
    QTest::newRow("car A") << QStringList{"--car", carA} << QStringList{"3", "1"};
    // The id in braces and upper case must still match carB's session 2.
    QTest::newRow("car B, braces and capitals") << QStringList{"--car", "{" + carB.toUpper() + "}"} << QStringList{"2"};
    // Results come grouped by car in the order of the --car options (carA's 3 and 1, then carB's
    // 2), not as one list merged newest first.
    QTest::newRow("two cars, in the order given") << QStringList{"--car", carA, "--car", carB}
                                                  << QStringList{"3", "1", "2"};
    QTest::newRow("car without sessions") << QStringList{"--car", carC} << QStringList();
    QTest::newRow("authorized user") << QStringList{"--user", "bob"} << QStringList{"2"};
    QTest::newRow("trigger user") << QStringList{"--trigger-user", "carol"} << QStringList{"3"};
    QTest::newRow("tag") << QStringList{"--tag", "tag-a"} << QStringList{"1"};
    // --to 2023-11-14 keeps session 1, so the end date covers that whole day.
    QTest::newRow("to includes its day") << QStringList{"--to", "2023-11-14"} << QStringList{"1"};
    // --from 2023-11-15 keeps all three sessions, including one that only reaches into that day.
    QTest::newRow("from a day reached into") << QStringList{"--from", "2023-11-15"} << QStringList{"3", "2", "1"};
    QTest::newRow("from the day after") << QStringList{"--from", "2023-11-16"} << QStringList();
}

void TestChargingSessionsTool::filters()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, sessionIds);

    const ToolRun run = runTool(QStringList{QStringLiteral("list"), QStringLiteral("--json")} + arguments);
    QCOMPARE(run.exitCode, 0);
    // ::sessionIds names the helper function; the unqualified name here is the fetched expected
    // list.
    QCOMPARE(::sessionIds(run.output), sessionIds);
}

void TestChargingSessionsTool::summaryFitsTheWidth()
{
    QProcessEnvironment environment;
    // runTool clears COLUMNS for every run, so this test sets it back explicitly to make the tool
    // lay out its summary in 50 columns.
    environment.insert(QStringLiteral("COLUMNS"), QStringLiteral("50"));
    const ToolRun run = runTool({QStringLiteral("summary")}, environment);
    QCOMPARE(run.exitCode, 0);
    const QString text = QString::fromUtf8(run.output);
    // 31.25 kWh is the total over all three fixture sessions.
    QVERIFY2(text.contains(QStringLiteral("Total: 3 sessions, 31.25 kWh")), qPrintable(text));
    int longest = 0;
    for (const QString &line : text.split(QLatin1Char('\n')))
        longest = qMax(longest, int(line.size()));
    // The longest line must be exactly 50: a shorter longest line means the width went unused, a
    // longer one means it overflowed.
    QCOMPARE(longest, 50);
}

void TestChargingSessionsTool::exportFiles()
{
    QTemporaryDir directory;
    QVERIFY(directory.isValid());
    const QString path = directory.filePath(QStringLiteral("report.csv"));
    const QStringList exportCarA {QStringLiteral("export"), QStringLiteral("--car"), carA};

    // The file name "-" writes the CSV to standard output.
    const ToolRun toStdout = runTool(exportCarA + QStringList{QStringLiteral("-")});
    QCOMPARE(toStdout.exitCode, 0);
    // The CSV writer's log lines belong to zenqod's journal, not to the tool's user.
    QCOMPARE(toStdout.errorOutput, QString());
    const QList<QByteArray> csvLines = toStdout.output.split('\n');
    // Splitting on newlines gives four parts: the header, carA's two sessions, and the empty piece
    // after the final newline.
    QCOMPARE(csvLines.count(), 4);
    QVERIFY(csvLines.at(0).startsWith("Session;Session ID;Charger name;"));
    // Fields are separated by ';'. The first column is a running number starting at 1 and the
    // second is the session id, so the newest session, 3, comes first.
    QVERIFY2(csvLines.at(1).startsWith("1;3;Garage wallbox;WB-0042;Family car;"), csvLines.at(1).constData());
    // Numbers use a decimal comma and four decimal places.
    QVERIFY2(csvLines.at(2).contains(";7,5000;100,0000;107,5000;alice;Alice;tag-a;;;"), csvLines.at(2).constData());

    const ToolRun toFile = runTool(exportCarA + QStringList{path});
    QCOMPARE(toFile.exitCode, 0);
    // When writing to a file, the tool reports the count and the path on standard error; here that
    // is carA's 2 sessions.
    QCOMPARE(toFile.errorOutput, QStringLiteral("chargingsessions: exported 2 sessions to %1\n").arg(path));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), toStdout.output);
    file.close();

    // Without --force an existing file is refused with exit 1, and its content stays byte for byte
    // as before.
    const ToolRun again = runTool({QStringLiteral("export"), path});
    QCOMPARE(again.exitCode, 1);
    QVERIFY2(again.errorOutput.contains(QStringLiteral("exists already; give --force")), qPrintable(again.errorOutput));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), toStdout.output);
    file.close();

    // With --force and no --car, the file is overwritten with all three sessions: the header plus
    // 3 rows gives 4 newlines.
    QCOMPARE(runTool({QStringLiteral("export"), QStringLiteral("--force"), path}).exitCode, 0);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll().count('\n'), 4);
}

void TestChargingSessionsTool::exportToFullOutput()
{
    // Every write to /dev/full fails with ENOSPC, so the tool must detect and report the failure.
    if (!QFile::exists(QStringLiteral("/dev/full")))
        QSKIP("This machine has no /dev/full");
    // Both export to "-" and list must notice the failed write to standard output and exit 1
    // rather than 0.
    for (const QStringList &arguments : {QStringList{"export", "-"}, QStringList{"list"}}) {
        const ToolRun run = runTool(arguments, QProcessEnvironment(), QStringLiteral("/dev/full"));
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.errorOutput.contains(QStringLiteral("Cannot write to standard output")), qPrintable(run.errorOutput));
    }
    // When the same device is given as the export file, the message must name it.
    const ToolRun run = runTool({QStringLiteral("export"), QStringLiteral("--force"), QStringLiteral("/dev/full")});
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.errorOutput.contains(QStringLiteral("Cannot write \"/dev/full\"")), qPrintable(run.errorOutput));
}

// The fixture's two Family car sessions end on 2023-11-15: 7.5 and 12.5 kWh.
void TestChargingSessionsTool::statement()
{
    QTemporaryDir directory;
    QVERIFY(directory.isValid());
    const QString csv = directory.filePath(QStringLiteral("2023-11.csv"));
    const QString pdf = directory.filePath(QStringLiteral("2023-11.pdf"));
    QProcessEnvironment environment;
    // Fixes the tool's today to 2023-12-04. With no --month given, the Period line below expects
    // November 2023, and the footer expects this date.
    environment.insert(QStringLiteral("CHARGINGSESSIONS_TODAY"), QStringLiteral("2023-12-04"));
    // No display: the PDF is made on the offscreen platform whatever the caller's is.
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("DISPLAY"), QString());
    // The car name in a different case must match "Family car", and the price is given with a
    // decimal comma.
    const ToolRun run = runTool({QStringLiteral("statement"), QStringLiteral("--car"), QStringLiteral("FAMILY car"),
                                 QStringLiteral("--price"), QStringLiteral("0,34"), QStringLiteral("--csv"), csv,
                                 QStringLiteral("--pdf"), pdf}, environment);
    QCOMPARE(run.exitCode, 0);
    const QString text = QString::fromUtf8(run.output);
    // Worked numbers: 7.5 + 12.5 = 20.000 kWh, and 20.000 kWh × 0.34 EUR = 6.80 EUR.
    for (const QString &expected : {QStringLiteral("Car:       Family car\n"),
                                    QStringLiteral("Period:    November 2023 (2023-11-01 to 2023-11-30)\n"),
                                    QStringLiteral("Charger:   Garage wallbox, serial number WB-0042\n"),
                                    QStringLiteral("Sessions:  2\n"), QStringLiteral("Energy:    20.000 kWh\n"),
                                    QStringLiteral("Amount:    6.80 EUR (20.000 kWh x 0.34 EUR)\n"),
                                    QStringLiteral("Made on 2023-12-04")})
        QVERIFY2(text.contains(expected), qPrintable(expected + " missing in:\n" + text));
    // The CSV is reported before the PDF, each on its own line of standard error.
    QCOMPARE(run.errorOutput, QStringLiteral("chargingsessions: wrote the statement to %1\n"
                                             "chargingsessions: wrote the statement to %2\n").arg(csv, pdf));
    QFile csvFile(csv);
    QVERIFY(csvFile.open(QIODevice::ReadOnly));
    // In the CSV, the amount is written with a decimal comma.
    QVERIFY(csvFile.readAll().contains("\nAmount [EUR];6,80\n"));
    QFile pdfFile(pdf);
    QVERIFY(pdfFile.open(QIODevice::ReadOnly));
    // Only the PDF header magic is checked, not the document's content.
    QVERIFY(pdfFile.readAll().startsWith("%PDF-"));
}

void TestChargingSessionsTool::carsByName_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("output");

    // carsByName searches for the expected text in standard output on exit 0 and in standard error
    // otherwise.
    QTest::newRow("list, any case") << QStringList{"list", "--car", "van"} << 0 << "Van";
    QTest::newRow("a car without sessions in the month")
            << QStringList{"statement", "--car", "Van", "--month", "2023-10", "--price", "0.34"} << 0
            << "No sessions ended in this period.";
    // Exit 2 for a name that no session's car has; the message lists the car names the sessions do
    // have.
    QTest::newRow("a car no session has")
            << QStringList{"summary", "--car", "Caravan"} << 2
            << "chargingsessions: --car \"Caravan\" matches no car; the cars of the sessions are \"Family car\", \"Van\"\n";
    QTest::newRow("export of a car no session has")
            << QStringList{"export", "--car", "Caravan", "-"} << 2
            << "chargingsessions: --car \"Caravan\" matches no car; the cars of the sessions are \"Family car\", \"Van\"\n";
    // "Family car" has sessions 3 and 1, so the second data row carries running number 2 and
    // session id 1.
    QTest::newRow("export by the month a session ended")
            << QStringList{"export", "--car", "Family car", "--month", "2023-11", "-"} << 0 << "\n2;1;Garage wallbox";
    // 3 is the fixture's session count.
    QTest::newRow("check") << QStringList{"check"} << 0 << "All 3 sessions look right";
}

void TestChargingSessionsTool::carsByName()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, output);

    const ToolRun run = runTool(arguments);
    QCOMPARE(run.exitCode, exitCode);
    const QString text = exitCode == 0 ? QString::fromUtf8(run.output) : run.errorOutput;
    QVERIFY2(text.contains(output), qPrintable(text));
}

// Nothing half-written: the statement is a runtime error and no file is left.
void TestChargingSessionsTool::statementToUnwritableFiles()
{
    QTemporaryDir directory;
    QVERIFY(directory.isValid());
    // The parent directory does not exist, so the CSV cannot be opened.
    const QString missing = directory.filePath(QStringLiteral("no such directory/2023-11.csv"));
    const QStringList statement {QStringLiteral("statement"), QStringLiteral("--car"), QStringLiteral("Van"),
                                 QStringLiteral("--month"), QStringLiteral("2023-11"), QStringLiteral("--price"),
                                 QStringLiteral("0.34")};
    const ToolRun run = runTool(statement + QStringList{QStringLiteral("--csv"), missing});
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.errorOutput.startsWith(QStringLiteral("chargingsessions: Cannot write \"%1\": ").arg(missing)),
             qPrintable(run.errorOutput));
    QCOMPARE(run.output, QByteArray());
    // An empty entry list shows that no stray file or folder was created in the directory.
    QVERIFY(QDir(directory.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());

    if (!QFile::exists(QStringLiteral("/dev/full")))
        QSKIP("This machine has no /dev/full");
    const ToolRun full = runTool(statement + QStringList{QStringLiteral("--pdf"), QStringLiteral("/dev/full")});
    QCOMPARE(full.exitCode, 1);
    QVERIFY2(full.errorOutput.startsWith(QStringLiteral("chargingsessions: Cannot write \"/dev/full\": ")),
             qPrintable(full.errorOutput));
    // /dev/full must still be the device afterwards, not replaced by a regular file.
    QVERIFY(QFileInfo(QStringLiteral("/dev/full")).exists() && !QFileInfo(QStringLiteral("/dev/full")).isFile());
}

void TestChargingSessionsTool::usageErrorNeedsNoBus()
{
    QProcessEnvironment environment;
    // A bus address that cannot be reached: if the tool contacted the bus before parsing its
    // arguments, it would fail with a bus error and exit 1.
    environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/bus"));
    // February has no 30th, so this fails date parsing.
    const ToolRun run = runTool({QStringLiteral("list"), QStringLiteral("--from"), QStringLiteral("2026-02-30")},
                                environment);
    // Exit 2 marks a usage error, as opposed to exit 1 for runtime errors.
    QCOMPARE(run.exitCode, 2);
    QCOMPARE(run.errorOutput,
             QStringLiteral("chargingsessions: list: --from \"2026-02-30\" is not a date (expected YYYY-MM-DD); "
                            "see \"chargingsessions list --help\"\n"));
    QCOMPARE(run.output, QByteArray());
}

void TestChargingSessionsTool::serviceAbsent()
{
    // With the service stopped, no one owns the service name; it is started again at the end for
    // the tests that follow.
    QVERIFY(m_service.stop());
    const ToolRun run = runTool({QStringLiteral("list")});
    QCOMPARE(run.exitCode, 1);
    // The message includes the service name from ChargingSessionsDBusNames::serviceName.
    QCOMPARE(run.errorOutput, QStringLiteral("chargingsessions: The charging sessions service (%1) is not running on "
                                             "the system bus; is zenqod running with the ChargingSessions plugin?\n")
             .arg(QLatin1String(ChargingSessionsDBusNames::serviceName)));
    QCOMPARE(run.output, QByteArray());
    QVERIFY(m_service.start());
}

void TestChargingSessionsTool::busUnreachable()
{
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/bus"));
    const ToolRun run = runTool({QStringLiteral("summary")}, environment);
    QCOMPARE(run.exitCode, 1);
    // Only the prefix is compared, because the rest is the connection error text from the D-Bus
    // library.
    QVERIFY2(run.errorOutput.startsWith(QStringLiteral("chargingsessions: Cannot reach the system bus at "
                                                       "unix:path=/nonexistent/bus: ")), qPrintable(run.errorOutput));
}

// The installed bus policy admits root and its group only; the service runs
// as root, the tool as nobody.
void TestChargingSessionsTool::accessDenied()
{
    if (!canRunAsOutsider())
        QSKIP("This machine does not let a test run a program as another user");
    // This is needed before running as the outsider, because the test expects the policy refusal
    // message, not a connection failure.
    QVERIFY(m_bus.openToOtherUsers());

    const ToolRun run = runTool({QStringLiteral("list")}, QProcessEnvironment(), QString(), asOutsider);
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.errorOutput.contains(QStringLiteral("chargingsessions: Access to the charging sessions service is "
                                                     "denied by the system bus policy")),
             qPrintable(run.errorOutput));
    QCOMPARE(run.output, QByteArray());
}

void TestChargingSessionsTool::serviceNotAnswering()
{
    // The real service is stopped so that the silent object can take its name.
    QVERIFY(m_service.stop());
    const QString connectionName = QStringLiteral("silent service");
    QThread thread;
    thread.start();
    SilentSessionsService service;
    // The object is moved before it is registered, so incoming calls are delivered to the worker
    // thread's event loop.
    service.moveToThread(&thread);
    {
        // A named connection of its own lets disconnectFromBus below close just this connection.
        QDBusConnection connection = QDBusConnection::connectToBus(m_bus.address(), connectionName);
        QVERIFY(connection.registerObject(QLatin1String(ChargingSessionsDBusNames::objectPath), &service,
                                          QDBusConnection::ExportAllSlots));
        QVERIFY(connection.registerService(QLatin1String(ChargingSessionsDBusNames::serviceName)));
        // Waits until the name shows on the bus, so the fetcher does not fail for a missing
        // service instead of a timeout.
        QTRY_VERIFY(SessionsServiceProcess::isOnBus());

        // A 500 ms timeout, which the expected message renders as 0.5 seconds.
        SessionFetcher fetcher(500);
        QElapsedTimer timer;
        timer.start();
        QVERIFY(!fetcher.fetch(SessionQuery()));
        QCOMPARE(fetcher.errorString(), QStringLiteral("The charging sessions service did not answer within 0.5 seconds"));
        // A generous bound: the fetch must end on its own timeout rather than hang.
        QVERIFY(timer.elapsed() < 20000);
        // Unregistered while the connection object is still in scope.
        connection.unregisterObject(QLatin1String(ChargingSessionsDBusNames::objectPath));
    }
    // The named connection is dropped only after the local QDBusConnection handle is gone.
    QDBusConnection::disconnectFromBus(connectionName);
    // Only its own thread may hand it back; it has to be home before it is destroyed.
    QThread *testThread = QThread::currentThread();
    // A BlockingQueuedConnection runs the lambda in the worker thread and waits for it, which
    // needs that thread's event loop to be running.
    QMetaObject::invokeMethod(&service, [&service, testThread] { service.moveToThread(testThread); },
                              Qt::BlockingQueuedConnection);
    // The thread quits only after the object is back; quitting first would leave the blocking call
    // never run.
    thread.quit();
    QVERIFY(thread.wait());
    // The name must be released before the real service starts again and claims it.
    QTRY_VERIFY(!SessionsServiceProcess::isOnBus());
    QVERIFY(m_service.start());
}

void TestChargingSessionsTool::storeLargerThanOneReply_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QList<ThingId>>("cars");
    QTest::addColumn<QDate>("from");
    QTest::addColumn<QDate>("to");

    // A null ThingId is the car used for the expected rows whenever no --car is given.
    const QList<ThingId> everyCar {ThingId()};
    QTest::newRow("everything") << QStringList() << everyCar << QDate() << QDate();
    // carB, carA, carB: the repeated carB counts once and the first-seen order is kept, so the
    // expected rows are carB's sessions followed by carA's.
    QTest::newRow("two cars, car after car") << QStringList{"--car", carB, "--car", carA, "--car", carB}
                                             << QList<ThingId>{SessionFixture::carB, SessionFixture::carA}
                                             << QDate() << QDate();
    QTest::newRow("from a day on") << QStringList{"--from", "2024-03-01"} << everyCar << QDate(2024, 3, 1) << QDate();
    QTest::newRow("up to a day") << QStringList{"--to", "2025-01-31"} << everyCar << QDate() << QDate(2025, 1, 31);
}

// The service refuses one reply for all of them: the tool asks in windows and
// writes what a single reply would have given, the CSV's running numbers
// included.
void TestChargingSessionsTool::storeLargerThanOneReply()
{
    QFETCH(QStringList, arguments);
    QFETCH(QList<ThingId>, cars);
    QFETCH(QDate, from);
    QFETCH(QDate, to);

    // The first row restarts the service with largeStoreSessions imported; the later rows reuse
    // that store.
    if (QTest::currentDataTag() == QLatin1String("everything")) {
        QVERIFY(m_service.stop());
        m_service.setArguments({QStringLiteral("--import"), QString::number(SessionFixture::largeStoreSessions)});
        QVERIFY(m_service.start());
        // Arguments are cleared so that later restarts run without the import.
        m_service.setArguments({});
    }

    // The same rows in a store of this process, read at once.
    QTemporaryDir directory;
    QVERIFY(directory.isValid());
    QList<Session> expected;
    {
        ChargingSessionsDatabase store(directory.filePath(QStringLiteral("charging-sessions.sqlite")));
        // The fixture plus the many generated sessions are written into a local store, so the
        // expected rows are read here in one go.
        QVERIFY(SessionFixture::write(&store));
        QVERIFY(SessionFixture::writeMany(store.databaseName(), SessionFixture::largeStoreSessions,
                                          SessionFixture::largeTextLength));
        // start is midnight UTC of from, and end is the last second of to; for example, 2025-01-31
        // gives 2025-01-31T23:59:59 UTC. An invalid date gives a null bound.
        const QDateTime start = from.isValid() ? from.startOfDay(QTimeZone::utc()) : QDateTime();
        const QDateTime end = to.isValid() ? to.addDays(1).startOfDay(QTimeZone::utc()).addSecs(-1) : QDateTime();
        // Each car's sessions are appended in the order the cars are listed.
        for (const ThingId &car : std::as_const(cars))
            expected += TrackingTestHost::waitForSessions(store.fetchCarSessions(car, start, end));
    }
    // Confirms the local store really holds thousands of rows, so the comparison covers a large
    // fetch.
    QVERIFY(expected.count() > 4000);
    QBuffer expectedCsv;
    QVERIFY(expectedCsv.open(QIODevice::WriteOnly));
    // The reference CSV is made in this process by the same writer, running numbers included.
    QVERIFY(CsvReportWriter::writeCsv(&expectedCsv, expected));

    const ToolRun exported = runTool(QStringList{QStringLiteral("export")} + arguments + QStringList{QStringLiteral("-")});
    QCOMPARE(exported.exitCode, 0);
    // Nothing but how far the fetch is, if it took long enough to say so.
    for (const QString &line : exported.errorOutput.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        QVERIFY2(line.startsWith(QLatin1String("chargingsessions: fetched ")), qPrintable(line));
    // One line per session plus the header.
    QCOMPARE(exported.output.count('\n'), expected.count() + 1);
    // Byte-for-byte equality with the single-read CSV.
    QVERIFY(exported.output == expectedCsv.data());

    const ToolRun listed = runTool(QStringList{QStringLiteral("list"), QStringLiteral("--json")} + arguments);
    QCOMPARE(listed.exitCode, 0);
    const QStringList ids = sessionIds(listed.output);
    QCOMPARE(ids.count(), expected.count());
    // Ids must match one by one and in order, not just as a set.
    for (int i = 0; i < ids.count(); ++i)
        QCOMPARE(ids.at(i), expected.at(i).sessionId());

    // After the last row, the service is restarted with its arguments already cleared.
    if (QTest::currentDataTag() == QLatin1String("up to a day")) {
        QVERIFY(m_service.stop());
        QVERIFY(m_service.start());
    }
}

// The environment of this program (with its private bus and UTC) plus the given variables.
ToolRun TestChargingSessionsTool::runTool(const QStringList &arguments, const QProcessEnvironment &environment,
                                          const QString &outputFile, const QStringList &asUser)
{
    QProcess process;
    // Starts from this process's environment, so the tool sees the same bus settings.
    QProcessEnvironment combined = QProcessEnvironment::systemEnvironment();
    combined.insert(QStringLiteral("TZ"), QStringLiteral("UTC"));
    // COLUMNS is removed so that a width from the calling terminal cannot change the tool's
    // layout; a test can set it again through environment.
    combined.remove(QStringLiteral("COLUMNS"));
    // Variables passed in environment override those set above, TZ included.
    combined.insert(environment);
    process.setProcessEnvironment(combined);
    if (!outputFile.isEmpty())
        process.setStandardOutputFile(outputFile);
    // asUser comes first, so the tool and its arguments become the wrapper command's arguments.
    const QStringList command = asUser + QStringList{QStringLiteral(ZENQO_CHARGINGSESSIONS_TOOL)} + arguments;
    process.start(command.constFirst(), command.mid(1));
    ToolRun run;
    // On timeout the child is stopped, exitCode stays -1, and the error text records the cause.
    if (!process.waitForFinished(runTimeoutMs)) {
        stopChildProcess(process, runTimeoutMs);
        run.errorOutput = QStringLiteral("The tool did not end: %1").arg(process.errorString());
        return run;
    }
    // A crash gives -1 instead of the exit code Qt reports for it.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.output = process.readAllStandardOutput();
    run.errorOutput = QString::fromUtf8(process.readAllStandardError());
    // A sanitizer report may end the tool with 1, the code of a runtime error, too.
    if (run.errorOutput.contains(QLatin1String("Sanitizer")) || run.errorOutput.contains(QLatin1String("runtime error:")))
        run.exitCode = -1;
    return run;
}

QTEST_GUILESS_MAIN(TestChargingSessionsTool)

#include "testchargingsessionstool.moc"
