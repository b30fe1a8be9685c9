/*
 * Runs the whole stack through two charging sessions, each interrupted by killing the daemon, then
 * checks the sessions file, the mailed report and the command-line tool against each other.
 * initTestCase starts the processes, adds a charger and a car, and sets the meter. The session
 * tests then plug in, authorize, charge and restart, reading rows straight from the sessions file
 * through sessionRow and sessionRows, and reading live charger values through chargerValue. The
 * stale-close test saves both closed rows in m_rowsAfterStaleClose. The report test compares the
 * mailed CSV with those rows and keeps it in m_reportCsv, and the tool test compares the tool's
 * list and export with both.
 */
#include <sessionsdatabasereader.h>
#include <simulatedintegrations.h>
#include <stackprocesses.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <cmath>

namespace {

using S = SimulatedIntegrations;

// Generous: an ASan build of zenqod on a loaded two-core machine.
const int timeoutMs = 90000;
// Meter reading set before any session exists: the first row's energyStart must equal it, and its
// energyEnd must later rise above it.
const double firstMeterReading = 100.0;

// Hex SHA-256 of a tag's text; it is passed to authorize in this form and expected back unchanged
// in authorizedTagHash.
QString tagHash(const QString &tag)
{
    return QString::fromLatin1(QCryptographicHash::hash(tag.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// What the store makes of a meter delta: rounded to 4 decimals.
double roundedDelta(double start, double end)
{
    // For example, start 100.0 and end 100.01237 give 123.7, which rounds to 124 and then divides
    // to 0.0124.
    return std::round((end - start) * 10000.0) / 10000.0;
}

// Tolerance for values that come from a floating-point sum, such as start plus session energy,
// where an exact comparison could fail on the last bit.
bool sameEnergy(double a, double b)
{
    return std::fabs(a - b) < 1e-6;
}

QString csvDecimal(double value)
{
    // Four decimals with a comma as the separator, as the report is expected to print them: 4.25
    // becomes 4,2500.
    return QString::number(value, 'f', 4).replace(QLatin1Char('.'), QLatin1Char(','));
}

QString csvTime(qint64 seconds)
{
    // Local time to the minute; seconds are dropped, so two timestamps in the same minute print
    // alike.
    return QDateTime::fromSecsSinceEpoch(seconds).toString(QStringLiteral("yyyy.MM.dd hh:mm"));
}

// The report's columns of a session as the store holds it, without the line
// number (reports and exports may count in another order).
QStringList csvFields(const QVariantMap &row)
{
    // The order must match the report's columns after the line number, because the lists are
    // compared whole.
    QStringList fields{row.value("id").toString(), row.value("chargerName").toString(),
                       row.value("chargerSerialNumber").toString(), row.value("carName").toString(),
                       csvTime(row.value("startTimestamp").toLongLong()), csvTime(row.value("endTimestamp").toLongLong())};
    // Energy columns go through csvDecimal, so NULL in the store prints as 0,0000.
    for (const char *column : {"sessionEnergy", "energyStart", "energyEnd"})
        fields.append(csvDecimal(row.value(column).toDouble()));
    // User and source columns pass as text; a missing value becomes an empty field.
    for (const char *column : {"authorizedUsername", "authorizedDisplayName", "authorizedTagHash", "triggerUsername",
                               "triggerDisplayName", "triggerSourceName"})
        fields.append(row.value(column).toString());
    return fields;
}

// Header and the sessions' fields, sorted by session id.
QList<QStringList> csvSessions(const QByteArray &csv, QByteArray *header)
{
    QList<QByteArray> lines = csv.split('\n');
    // A trailing newline leaves an empty last piece after the split; dropping it keeps it from
    // being counted as a session.
    if (!lines.isEmpty() && lines.constLast().isEmpty())
        lines.removeLast();
    *header = lines.isEmpty() ? QByteArray() : lines.takeFirst();
    QList<QStringList> sessions;
    for (const QByteArray &line : std::as_const(lines))
        sessions.append(QString::fromUtf8(line).split(QLatin1Char(';')).mid(1));
    std::sort(sessions.begin(), sessions.end(), [](const QStringList &a, const QStringList &b) {
        // Numeric sort on the id field, so 10 comes after 9; a missing field reads as 0.
        return a.value(0).toInt() < b.value(0).toInt();
    });
    return sessions;
}

}

// The whole stack as a person runs it: zenqod with the plugin, the energy
// manager, the mail API and the bus as processes of their own, driven over
// JSON-RPC. Two sessions go through a crash of zenqod each: one re-adopted
// because the car is still plugged in, one closed as stale because the car
// was unplugged while zenqod was down. The report mail and the command-line
// tool then have to agree with the file.
//
// The functions build on each other and run in their declared order.
class TestStack : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void sessionRecordedAndReadoptedAfterKill();
    void sessionUnpluggedWhileDownClosedAsStale();
    void reportMailsBothSessions();
    void toolAgreesWithReportAndStore();

private:
    QList<QVariantMap> sessionRows();
    QVariantMap sessionRow(int id);
    double chargerValue(const QUuid &stateTypeId);

    // Owns the processes for the whole test case; started in initTestCase and stopped in
    // cleanupTestCase.
    StackProcesses m_stack;
    // Both rows as they stand after the stale close, ordered by id, so id N sits at index N-1; the
    // report and tool tests compare with this.
    QList<QVariantMap> m_rowsAfterStaleClose;
    // The raw CSV attachment of the mailed report, kept for the tool test's export comparison.
    QByteArray m_reportCsv;
};

void TestStack::initTestCase()
{
    // A failure in initTestCase skips every test slot, and errorString gives the reason.
    QVERIFY2(m_stack.start(), qPrintable(m_stack.errorString()));
    QVERIFY2(m_stack.addChargerAndCar(), qPrintable(m_stack.errorString()));
    // Set before any plug-in, so the first session starts at exactly this reading.
    QVERIFY2(m_stack.setMeterReading(firstMeterReading), qPrintable(m_stack.errorString()));
}

void TestStack::cleanupTestCase()
{
    QVERIFY2(m_stack.stop(), qPrintable(m_stack.errorString()));
}

void TestStack::sessionRecordedAndReadoptedAfterKill()
{
    // The store is still empty here, so the session this opens gets id 1.
    QVERIFY2(m_stack.plugIn(true), qPrintable(m_stack.errorString()));
    QVERIFY2(m_stack.authorize("anna", "Anna Berger", tagHash("tag-of-anna")), qPrintable(m_stack.errorString()));
    QVERIFY2(m_stack.enableCharging(true, "anna", "Anna Berger", "teststack"), qPrintable(m_stack.errorString()));

    // The simulated meter runs while charging; each reading lands in the row.
    QTRY_VERIFY_WITH_TIMEOUT(sessionRow(1).value("energyEnd").toDouble() > firstMeterReading
                             && sessionRow(1).value("triggerUsername").toString() == "anna"
                             && sessionRow(1).value("authorizedUsername").toString() == "anna", timeoutMs);
    // Kept to check after the close that re-adoption preserved the start time.
    const QVariantMap open = sessionRow(1);
    QCOMPARE(open.value("chargerUuid").toString(), m_stack.chargerId());
    QCOMPARE(open.value("chargerName").toString(), QStringLiteral("Garage wallbox"));
    QCOMPARE(open.value("chargerSerialNumber").toString(), QStringLiteral("WB-2026-0001"));
    QCOMPARE(open.value("carUuid").toString(), m_stack.carId());
    QCOMPARE(open.value("carName").toString(), QStringLiteral("Family car"));
    QCOMPARE(open.value("energyStart").toDouble(), firstMeterReading);
    // An invalid end timestamp marks the session as still open.
    QVERIFY(!open.value("endTimestamp").isValid());
    QCOMPARE(open.value("authorizedDisplayName").toString(), QStringLiteral("Anna Berger"));
    QCOMPARE(open.value("authorizedTagHash").toString(), tagHash("tag-of-anna"));
    QCOMPARE(open.value("triggerDisplayName").toString(), QStringLiteral("Anna Berger"));
    QCOMPARE(open.value("triggerSourceName").toString(), QStringLiteral("teststack"));

    // Killed rather than stopped, so the daemon cannot close the session on the way down.
    QVERIFY2(m_stack.killZenqod(), qPrintable(m_stack.errorString()));
    // Read after the kill, when nothing writes the row, so this is the last reading stored before
    // the restart.
    const double readingBeforeKill = sessionRow(1).value("energyEnd").toDouble();
    // The car stays plugged in and charging across the restart.
    QVERIFY2(m_stack.startZenqod(), qPrintable(m_stack.errorString()));

    // The car is still plugged in and charging: only a re-adopted row gets the
    // new readings, and no second row appears.
    QTRY_VERIFY_WITH_TIMEOUT(sessionRow(1).value("energyEnd").toDouble() > readingBeforeKill, timeoutMs);
    // A restart that opened a fresh session instead of re-adopting would show a second row here.
    QCOMPARE(sessionRows().size(), 1);
    QVERIFY(!sessionRow(1).value("endTimestamp").isValid());

    // Charging is switched off before the meter is read, so the value no longer moves and the
    // closed row's energyEnd can be compared exactly.
    QVERIFY2(m_stack.enableCharging(false), qPrintable(m_stack.errorString()));
    const double meterAtUnplug = chargerValue(S::evChargerTotalEnergyConsumedStateTypeId);
    QVERIFY2(m_stack.plugIn(false), qPrintable(m_stack.errorString()));
    // Unplugging ends the session; the poll waits until the end timestamp has been written.
    QTRY_VERIFY_WITH_TIMEOUT(sessionRow(1).value("endTimestamp").isValid(), timeoutMs);

    const QVariantMap closed = sessionRow(1);
    QCOMPARE(sessionRows().size(), 1);
    QCOMPARE(closed.value("energyEnd").toDouble(), meterAtUnplug);
    // At least one thousandth, so the rounding check below compares real metered energy, not 0
    // with 0.
    QVERIFY(closed.value("sessionEnergy").toDouble() >= 0.001);
    // The stored session energy must be the rounded meter delta over the whole session, across the
    // kill.
    QCOMPARE(closed.value("sessionEnergy").toDouble(), roundedDelta(firstMeterReading, meterAtUnplug));
    // Re-adoption keeps the start time the session had before the kill.
    QCOMPARE(closed.value("startTimestamp"), open.value("startTimestamp"));
    QVERIFY(closed.value("endTimestamp").toLongLong() >= closed.value("startTimestamp").toLongLong());
    QCOMPARE(closed.value("carUuid").toString(), m_stack.carId());
    QCOMPARE(closed.value("authorizedUsername").toString(), QStringLiteral("anna"));
    QCOMPARE(closed.value("triggerUsername").toString(), QStringLiteral("anna"));
}

void TestStack::sessionUnpluggedWhileDownClosedAsStale()
{
    // Only the re-adopted first session exists, so the next one gets id 2.
    QCOMPARE(sessionRows().size(), 1);
    // Switched on just before the plug-in, so the switch-on is the new session's trigger.
    QVERIFY2(m_stack.authorize("ben", "Ben Kofler", tagHash("tag-of-ben")), qPrintable(m_stack.errorString()));
    QVERIFY2(m_stack.enableCharging(true, "ben", "Ben Kofler", "teststack"), qPrintable(m_stack.errorString()));
    QVERIFY2(m_stack.plugIn(true), qPrintable(m_stack.errorString()));
    // Waits until the second session has metered something before charging stops.
    QTRY_VERIFY_WITH_TIMEOUT(sessionRow(2).value("sessionEnergy").toDouble() >= 0.001, timeoutMs);

    // With the meter stopped, wait until the row holds the charger's last values.
    QVERIFY2(m_stack.enableCharging(false), qPrintable(m_stack.errorString()));
    // Values taken from the charger, not the store, so the poll below shows the store received the
    // final update.
    const double sessionEnergy = chargerValue(S::evChargerSessionEnergyStateTypeId);
    const double meter = chargerValue(S::evChargerTotalEnergyConsumedStateTypeId);
    QTRY_VERIFY_WITH_TIMEOUT(sameEnergy(sessionRow(2).value("sessionEnergy").toDouble(), sessionEnergy)
                             && sameEnergy(sessionRow(2).value("energyEnd").toDouble(), meter), timeoutMs);
    const QVariantMap beforeKill = sessionRow(2);
    // The second session starts where the first ended, since the meter carries on from the first
    // session's last reading.
    QCOMPARE(beforeKill.value("energyStart").toDouble(), sessionRow(1).value("energyEnd").toDouble());
    QCOMPARE(beforeKill.value("authorizedUsername").toString(), QStringLiteral("ben"));
    QCOMPARE(beforeKill.value("triggerUsername").toString(), QStringLiteral("ben"));

    QVERIFY2(m_stack.killZenqod(), qPrintable(m_stack.errorString()));
    // While the daemon is down, the persisted plugged-in state is set to false, so the restarted
    // daemon finds the car gone without ever seeing it unplug.
    QVERIFY2(m_stack.setPersistedChargerState(S::evChargerPluggedInStateTypeId, false), qPrintable(m_stack.errorString()));
    QVERIFY2(m_stack.startZenqod(), qPrintable(m_stack.errorString()));
    // Unplugged after the restart, so session 2's open row cannot be re-adopted.
    QCOMPARE(m_stack.chargerState(S::evChargerPluggedInStateTypeId), QVariant(false));

    // Closed with what the store knew: its last update and start + session energy.
    QTRY_VERIFY_WITH_TIMEOUT(sessionRow(2).value("endTimestamp").isValid(), timeoutMs);
    const QVariantMap closed = sessionRow(2);
    // The end time is the last update stored before the kill, not the time of the restart.
    QCOMPARE(closed.value("endTimestamp"), beforeKill.value("lastUpdate"));
    // energyEnd is energyStart plus sessionEnergy, for example 100.05 + 0.03 = 100.08, compared
    // with a tolerance because it is a sum.
    QVERIFY(sameEnergy(closed.value("energyEnd").toDouble(),
                       beforeKill.value("energyStart").toDouble() + beforeKill.value("sessionEnergy").toDouble()));
    // The session energy is rounded to four decimals like any other delta.
    QVERIFY(sameEnergy(closed.value("sessionEnergy").toDouble(),
                       roundedDelta(0.0, beforeKill.value("sessionEnergy").toDouble())));
    QCOMPARE(closed.value("carUuid").toString(), m_stack.carId());
    QCOMPARE(closed.value("authorizedUsername").toString(), QStringLiteral("ben"));

    // Both rows are closed now; the later slots compare the report and the tool output with this
    // snapshot.
    m_rowsAfterStaleClose = sessionRows();
    QCOMPARE(m_rowsAfterStaleClose.size(), 2);
    // The stale close must leave session 1's end time untouched, and rows must come back with
    // session 1 first.
    QCOMPARE(m_rowsAfterStaleClose.at(0).value("endTimestamp"), sessionRow(1).value("endTimestamp"));
}

void TestStack::reportMailsBothSessions()
{
    // Needs the snapshot left by the previous slot.
    QCOMPARE(m_rowsAfterStaleClose.size(), 2);
    QVERIFY2(m_stack.configureReports(QStringLiteral("Stack test")), qPrintable(m_stack.errorString()));
    // Only the call's error code is checked here; the attachment is polled for below, because it
    // may appear after the call returns.
    QCOMPARE(m_stack.call("ChargingSessions.SendReport").value("chargingSessionsError").toString(),
             QStringLiteral("ChargingSessionsErrorNoError"));

    // The report is expected as the first spooled mail, with its attachments in their own
    // subdirectory.
    const QDir mail(m_stack.mailSpoolDirectory() + QStringLiteral("/000001/attachments"));
    QTRY_COMPARE_WITH_TIMEOUT(mail.entryList(QDir::Files).size(), 1, timeoutMs);
    QFile csv(mail.filePath(mail.entryList(QDir::Files).constFirst()));
    QVERIFY2(csv.fileName().endsWith(".csv"), qPrintable(csv.fileName()));
    QVERIFY(csv.open(QIODevice::ReadOnly));
    m_reportCsv = csv.readAll();

    QByteArray header;
    const QList<QStringList> sessions = csvSessions(m_reportCsv, &header);
    QVERIFY(header.startsWith("Session;Session ID;"));
    QCOMPARE(sessions.size(), 2);
    // Compared field by field with the store snapshot, after csvSessions has dropped line numbers
    // and sorted by id.
    QCOMPARE(sessions.at(0), csvFields(m_rowsAfterStaleClose.at(0)));
    QCOMPARE(sessions.at(1), csvFields(m_rowsAfterStaleClose.at(1)));
}

void TestStack::toolAgreesWithReportAndStore()
{
    // Needs the report CSV kept by the previous slot.
    QVERIFY(!m_reportCsv.isEmpty());

    QByteArray output;
    QByteArray errors;
    // Requires both exit code 0 and empty stderr.
    QCOMPARE(m_stack.runTool({"list", "--json"}, &output, &errors), 0);
    QVERIFY2(errors.isEmpty(), errors.constData());
    const QJsonArray listed = QJsonDocument::fromJson(output).array();
    QCOMPARE(listed.size(), 2);
    for (const QJsonValue &value : listed) {
        const QJsonObject session = value.toObject();
        // sessionId arrives as a string; any value other than 1 or 2 fails before it is used as an
        // index.
        const int id = session.value("sessionId").toString().toInt();
        QVERIFY2(id == 1 || id == 2, qPrintable(session.value("sessionId").toString()));
        const QVariantMap row = m_rowsAfterStaleClose.at(id - 1);
        for (const char *column : {"sessionEnergy", "energyStart", "energyEnd"})
            QCOMPARE(session.value(column).toDouble(), row.value(column).toDouble());
        for (const char *column : {"startTimestamp", "endTimestamp"})
            QCOMPARE(session.value(column).toVariant().toLongLong(), row.value(column).toLongLong());
        for (const char *column : {"carName", "authorizedUsername", "authorizedTagHash", "triggerUsername"})
            QCOMPARE(session.value(column).toString(), row.value(column).toString());
    }

    // The export is written to the data directory's parent.
    const QString exportPath = QDir(m_stack.dataDirectory()).filePath("../export.csv");
    QCOMPARE(m_stack.runTool({"export", exportPath}), 0);
    QFile exported(exportPath);
    QVERIFY(exported.open(QIODevice::ReadOnly));
    QByteArray exportHeader;
    QByteArray reportHeader;
    const QList<QStringList> exportedSessions = csvSessions(exported.readAll(), &exportHeader);
    // The export must hold the same sessions as the report once line numbers are dropped, and its
    // header must match byte for byte.
    QCOMPARE(exportedSessions, csvSessions(m_reportCsv, &reportHeader));
    QCOMPARE(exportHeader, reportHeader);
}

QList<QVariantMap> TestStack::sessionRows()
{
    // Opens the sessions file anew on each call, so every poll sees what the file holds at that
    // moment; a read failure is only logged and gives an empty list.
    SessionsDatabaseReader reader(m_stack.sessionsDatabasePath());
    QList<QVariantMap> rows;
    if (!reader.readSessions(&rows))
        qWarning() << reader.errorString();
    return rows;
}

QVariantMap TestStack::sessionRow(int id)
{
    // Builds a fresh reader for each call, like sessionRows, so each poll reads the file again.
    return SessionsDatabaseReader(m_stack.sessionsDatabasePath()).readSession(id);
}

double TestStack::chargerValue(const QUuid &stateTypeId)
{
    // An invalid state is logged and reads as 0.0.
    const QVariant value = m_stack.chargerState(stateTypeId);
    if (!value.isValid())
        qWarning() << m_stack.errorString();
    return value.toDouble();
}

QTEST_GUILESS_MAIN(TestStack)
#include "teststack.moc"
