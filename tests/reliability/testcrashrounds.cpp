#include <sessionsdatabasereader.h>
#include <simulatedintegrations.h>
#include <stackprocesses.h>

#include <QDir>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSet>
#include <QTest>

#include <cmath>

namespace {

using S = SimulatedIntegrations;

const int rounds = 20;
// Generous: an ASan build of zenqod on a loaded two-core machine.
const int timeoutMs = 90000;
// One tick of the simulated meter is 16 A * 230 V * 3 phases for a second,
// about 3 Wh; a kill comes at most two ticks after the test last read the meter.
const double meterTolerance = 0.01;

enum CrashPhase {
    CrashPhasePlugIn,
    CrashPhaseCharging,
    CrashPhaseUnplug,
    CrashPhaseReport
};

const char *phaseName(CrashPhase phase)
{
    switch (phase) {
    case CrashPhasePlugIn: return "plug-in";
    case CrashPhaseCharging: return "charging";
    case CrashPhaseUnplug: return "unplug";
    case CrashPhaseReport: return "report sending";
    }
    return "?";
}

// Sessions take turns between two users.
QString userOf(int session)
{
    return session % 2 ? QStringLiteral("anna") : QStringLiteral("ben");
}

bool isOpen(const QVariantMap &row)
{
    return !row.value("endTimestamp").isValid();
}

int openCount(const QList<QVariantMap> &rows)
{
    return int(std::count_if(rows.cbegin(), rows.cend(), isOpen));
}

double roundedDelta(double start, double end)
{
    return std::round((end - start) * 10000.0) / 10000.0;
}

// What finishing a session writes, from the meter readings it had: the
// rounded delta when it is at least 1 Wh, else the session energy it kept
// (0, or at least 1 Wh).
QString energyFault(const QVariantMap &row)
{
    const double start = row.value("energyStart").toDouble();
    const double end = row.value("energyEnd").toDouble();
    const double energy = row.value("sessionEnergy").toDouble();
    if (!(energy >= 0.0) || !(start >= 0.0))
        return QStringLiteral("negative energy");
    if (row.value("endTimestamp").toLongLong() < row.value("startTimestamp").toLongLong())
        return QStringLiteral("ends before it starts");
    if (end < start)
        return QStringLiteral("meter end below meter start");
    const double delta = roundedDelta(start, end);
    if (start != 0.0 && end != 0.0 && delta >= 0.001)
        return std::fabs(energy - delta) < 1e-6 ? QString() : QStringLiteral("energy is not the meter delta %1").arg(delta);
    return energy == 0.0 || energy >= 0.001 ? QString() : QStringLiteral("energy below 1 Wh kept");
}

QString describe(const QVariantMap &row)
{
    QStringList fields;
    for (const char *column : {"id", "startTimestamp", "endTimestamp", "lastUpdate", "energyStart", "energyEnd",
                               "sessionEnergy"})
        fields.append(QStringLiteral("%1=%2").arg(QLatin1String(column), row.value(column).toString()));
    return fields.join(QLatin1Char(' '));
}

}

// zenqod is killed with SIGKILL at random moments while a car is plugged in,
// charges, is unplugged and while a report is sent, and started again on the
// same data. After every restart the sessions file must be sound and tell a
// story that can have happened: no row lost, none twice, and every row either
// open for a car that is still plugged in or closed with an energy that
// follows from its meter readings.
//
// The seed is printed; ZENQO_CRASH_SEED=<seed> repeats a run.
class TestCrashRounds : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void survivesKillsAtRandomMoments();

private:
    bool readRows(QList<QVariantMap> *rows);
    bool isPluggedIn();
    double meterReading();
    void ensureUnplugged();
    void ensureCharging();
    void startPhase(CrashPhase phase);
    void sendMeterReading(double kWh);
    void noteMeterReading(double kWh);
    void checkAfterRestart(const QList<QVariantMap> &before, CrashPhase phase);
    void checkSettledRows(const QList<QVariantMap> &rows);
    void checkReadopted(const QList<QVariantMap> &before, const QList<QVariantMap> &rows);
    void checkFinalReport();

    StackProcesses m_stack;
    QRandomGenerator m_random;
    QSet<qint64> m_seenIds;
    int m_session = 0;
    double m_highestMeter = 0.0;
    int m_openRowsKept = 0;
    int m_readopted = 0;
    int m_openRowsClosedOnStart = 0;
};

void TestCrashRounds::initTestCase()
{
    bool seedGiven = false;
    const quint32 givenSeed = qEnvironmentVariable("ZENQO_CRASH_SEED").toUInt(&seedGiven);
    const quint32 seed = seedGiven ? givenSeed : QRandomGenerator::global()->generate();
    m_random.seed(seed);
    qInfo("crash rounds seed: %u (ZENQO_CRASH_SEED=%u repeats this run)", seed, seed);

    QVERIFY2(m_stack.start(), qPrintable(m_stack.errorString()));
    QVERIFY2(m_stack.addChargerAndCar(), qPrintable(m_stack.errorString()));
    QVERIFY2(m_stack.setMeterReading(100.0), qPrintable(m_stack.errorString()));
    noteMeterReading(100.0);
    QVERIFY2(m_stack.configureReports(QStringLiteral("Crash rounds")), qPrintable(m_stack.errorString()));
}

void TestCrashRounds::cleanupTestCase()
{
    QVERIFY2(m_stack.stop(), qPrintable(m_stack.errorString()));
}

void TestCrashRounds::survivesKillsAtRandomMoments()
{
    int survived = 0;
    QList<int> delays[4];
    const auto summary = qScopeGuard([&] {
        qInfo("crash rounds survived: %d/%d", survived, rounds);
        for (int phase = CrashPhasePlugIn; phase <= CrashPhaseReport; ++phase) {
            QStringList texts;
            for (int delay : std::as_const(delays[phase]))
                texts.append(QString::number(delay));
            qInfo("  killed during %s after %s ms", phaseName(CrashPhase(phase)), qPrintable(texts.join(", ")));
        }
    });

    for (int round = 0; round < rounds; ++round) {
        // In the order a session lives, so each phase starts from where the last left off.
        const CrashPhase phase = CrashPhase(round % 4);
        if (phase == CrashPhasePlugIn)
            ensureUnplugged();
        else if (phase != CrashPhaseReport)
            ensureCharging();
        if (QTest::currentTestFailed())
            return;

        QList<QVariantMap> before;
        QVERIFY(readRows(&before));
        for (const QVariantMap &row : std::as_const(before))
            m_seenIds.insert(row.value("id").toLongLong());
        startPhase(phase);
        // Half of the kills land within the handling of the requests, the
        // others anywhere in what follows (store jobs, meter ticks, the mail).
        const int delayMs = m_random.bounded(2) ? m_random.bounded(60) : m_random.bounded(1500);
        delays[phase].append(delayMs);
        QTest::qWait(delayMs);
        QVERIFY2(m_stack.killZenqod(), qPrintable(m_stack.errorString()));
        QVERIFY2(m_stack.startZenqod(), qPrintable(m_stack.errorString()));

        checkAfterRestart(before, phase);
        if (QTest::currentTestFailed())
            return;
        ++survived;
    }

    ensureUnplugged();
    checkFinalReport();
    qInfo("checked after every restart: PRAGMA integrity_check \"ok\"; all %d session ids seen before still there;"
          " at most one new row per plug-in and one open row for the charger; open rows only while its car is"
          " plugged in; closed rows with energy >= 0, meter end >= meter start, energy = the meter delta rounded"
          " to 4 decimals (or the kept energy when the delta is under 1 Wh), and no reading above the highest the"
          " meter had", int(m_seenIds.size()));
    qInfo("open sessions at a kill: %d still open afterwards with the car plugged in (%d of them, killed while"
          " charging, shown re-adopted by new meter readings in the same row), %d closed by the unplug in flight"
          " or as stale on start", m_openRowsKept, m_readopted, m_openRowsClosedOnStart);
}

bool TestCrashRounds::readRows(QList<QVariantMap> *rows)
{
    SessionsDatabaseReader reader(m_stack.sessionsDatabasePath());
    if (reader.readSessions(rows))
        return true;
    qWarning("%s", qPrintable(reader.errorString()));
    return false;
}

bool TestCrashRounds::isPluggedIn()
{
    return m_stack.chargerState(S::evChargerPluggedInStateTypeId).toBool();
}

double TestCrashRounds::meterReading()
{
    return m_stack.chargerState(S::evChargerTotalEnergyConsumedStateTypeId).toDouble();
}

void TestCrashRounds::ensureUnplugged()
{
    QList<QVariantMap> rows;
    QVERIFY(readRows(&rows));
    if (isPluggedIn() || openCount(rows) > 0) {
        QVERIFY2(m_stack.enableCharging(false), qPrintable(m_stack.errorString()));
        QVERIFY2(m_stack.plugIn(false), qPrintable(m_stack.errorString()));
    }
    QTRY_VERIFY_WITH_TIMEOUT(readRows(&rows) && openCount(rows) == 0, timeoutMs);
}

void TestCrashRounds::ensureCharging()
{
    QList<QVariantMap> rows;
    QVERIFY(readRows(&rows));
    if (!isPluggedIn() || openCount(rows) == 0) {
        // A car plugged in whose row never made it to the file starts over.
        ensureUnplugged();
        ++m_session;
        const QString user = userOf(m_session);
        QVERIFY2(m_stack.authorize(user, user.toUpper(), user + QStringLiteral("-tag")), qPrintable(m_stack.errorString()));
        QVERIFY2(m_stack.plugIn(true), qPrintable(m_stack.errorString()));
        QTRY_VERIFY_WITH_TIMEOUT(readRows(&rows) && openCount(rows) == 1, timeoutMs);
    }
    const QString user = userOf(m_session);
    QVERIFY2(m_stack.enableCharging(true, user, user.toUpper(), QStringLiteral("testcrashrounds")),
             qPrintable(m_stack.errorString()));
}

void TestCrashRounds::startPhase(CrashPhase phase)
{
    const double meter = meterReading();
    noteMeterReading(meter);
    switch (phase) {
    case CrashPhasePlugIn: {
        const QString user = userOf(++m_session);
        sendMeterReading(meter + 1.0 + m_random.bounded(2.0));
        m_stack.sendChargerState(S::evChargerAuthorizedUsernameStateTypeId, user);
        m_stack.sendChargerState(S::evChargerAuthorizedDisplayNameStateTypeId, user.toUpper());
        m_stack.sendChargerState(S::evChargerAuthorizedTagHashStateTypeId, user + QStringLiteral("-tag"));
        m_stack.sendChargerState(S::evChargerChargingEnabledStateTypeId, true,
                                 StackProcesses::actor(user, user.toUpper(), QStringLiteral("testcrashrounds")));
        m_stack.sendChargerState(S::evChargerPluggedInStateTypeId, true);
        break;
    }
    case CrashPhaseCharging:
        sendMeterReading(meter + 0.5 + m_random.bounded(1.5));
        break;
    case CrashPhaseUnplug:
        m_stack.sendChargerState(S::evChargerChargingEnabledStateTypeId, false);
        m_stack.sendChargerState(S::evChargerPluggedInStateTypeId, false);
        break;
    case CrashPhaseReport:
        m_stack.rpc()->sendRequest(QStringLiteral("ChargingSessions.SendReport"));
        break;
    }
}

void TestCrashRounds::sendMeterReading(double kWh)
{
    noteMeterReading(kWh);
    m_stack.sendChargerState(S::evChargerTotalEnergyConsumedStateTypeId, kWh);
}

void TestCrashRounds::checkAfterRestart(const QList<QVariantMap> &before, CrashPhase phase)
{
    QCOMPARE(SessionsDatabaseReader(m_stack.sessionsDatabasePath()).integrityCheck(), QStringLiteral("ok"));
    QList<QVariantMap> rows;
    QVERIFY(readRows(&rows));
    QSet<qint64> ids;
    for (const QVariantMap &row : std::as_const(rows))
        ids.insert(row.value("id").toLongLong());
    for (qint64 id : std::as_const(m_seenIds))
        QVERIFY2(ids.contains(id), qPrintable(QStringLiteral("session row %1 is gone").arg(id)));
    const int newRows = int(rows.size() - before.size());
    QVERIFY2(newRows <= (phase == CrashPhasePlugIn ? 1 : 0),
             qPrintable(QStringLiteral("%1 new rows after a kill during %2").arg(newRows).arg(phaseName(phase))));
    QVERIFY2(openCount(rows) <= 1, qPrintable(QStringLiteral("%1 open rows for one charger").arg(openCount(rows))));

    // Restart recovery closes what belongs to no plugged-in car, on the event loop after the start.
    const auto settled = [this, &rows] { return readRows(&rows) && (openCount(rows) == 0 || isPluggedIn()); };
    QTRY_VERIFY_WITH_TIMEOUT(settled(), timeoutMs);
    checkSettledRows(rows);
    if (phase == CrashPhaseCharging)
        checkReadopted(before, rows);

    for (const QVariantMap &row : before) {
        if (!isOpen(row))
            continue;
        const auto now = std::find_if(rows.cbegin(), rows.cend(), [&row](const QVariantMap &candidate) {
            return candidate.value("id") == row.value("id");
        });
        (now != rows.cend() && isOpen(*now) ? m_openRowsKept : m_openRowsClosedOnStart)++;
    }
}

// The host's thing state file may lose the last meter changes in a kill
// while the store already has them, so a meter after a restart can be behind
// the rows; what no row may hold is a reading the meter never had.
void TestCrashRounds::checkSettledRows(const QList<QVariantMap> &rows)
{
    noteMeterReading(meterReading());
    const bool pluggedIn = isPluggedIn();
    QVERIFY2(openCount(rows) <= 1, qPrintable(QStringLiteral("%1 open rows for one charger").arg(openCount(rows))));
    for (const QVariantMap &row : rows) {
        const double start = row.value("energyStart").toDouble();
        const double end = row.value("energyEnd").toDouble();
        if (isOpen(row)) {
            QVERIFY2(pluggedIn, qPrintable("open without a car plugged in: " + describe(row)));
            QVERIFY2(!row.value("energyEnd").isValid() || end >= start, qPrintable("meter ran back: " + describe(row)));
        } else {
            const QString fault = energyFault(row);
            QVERIFY2(fault.isEmpty(), qPrintable(fault + ": " + describe(row)));
        }
        QVERIFY2(qMax(start, end) <= m_highestMeter + meterTolerance,
                 qPrintable(QStringLiteral("above the highest meter reading %1: ").arg(m_highestMeter) + describe(row)));
        m_seenIds.insert(row.value("id").toLongLong());
    }
}

void TestCrashRounds::noteMeterReading(double kWh)
{
    m_highestMeter = qMax(m_highestMeter, kWh);
}

// Nothing unplugged the car, so its session must go on in the same row: the
// meter still runs, and only a re-adopted row takes its readings.
void TestCrashRounds::checkReadopted(const QList<QVariantMap> &before, const QList<QVariantMap> &rows)
{
    const auto open = std::find_if(before.cbegin(), before.cend(), isOpen);
    QVERIFY(open != before.cend());
    const QVariant id = open->value("id");
    const auto rowOf = [id](const QList<QVariantMap> &list) {
        const auto found = std::find_if(list.cbegin(), list.cend(), [id](const QVariantMap &row) {
            return row.value("id") == id;
        });
        return found == list.cend() ? QVariantMap() : *found;
    };
    const QVariantMap afterRestart = rowOf(rows);
    QVERIFY2(isOpen(afterRestart), qPrintable("closed though the car stayed plugged in: " + describe(afterRestart)));
    const double reading = afterRestart.value("energyEnd").toDouble();
    QList<QVariantMap> now;
    QTRY_VERIFY_WITH_TIMEOUT(readRows(&now) && isOpen(rowOf(now)) && rowOf(now).value("energyEnd").toDouble() > reading,
                             timeoutMs);
    ++m_readopted;
}

// After all the kills the file still makes a complete report.
void TestCrashRounds::checkFinalReport()
{
    QList<QVariantMap> rows;
    QVERIFY(readRows(&rows));
    const QDir spool(m_stack.mailSpoolDirectory());
    const int mailsBefore = int(spool.entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
    QCOMPARE(m_stack.call("ChargingSessions.SendReport").value("chargingSessionsError").toString(),
             QStringLiteral("ChargingSessionsErrorNoError"));
    QTRY_COMPARE_WITH_TIMEOUT(spool.entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), mailsBefore + 1, timeoutMs);

    const QDir attachments(spool.filePath(spool.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name).constLast()
                                          + QStringLiteral("/attachments")));
    const QStringList files = attachments.entryList(QDir::Files);
    QCOMPARE(files.size(), 1);
    QFile csv(attachments.filePath(files.constFirst()));
    QVERIFY(csv.open(QIODevice::ReadOnly));
    QList<QByteArray> lines = csv.readAll().split('\n');
    lines.removeFirst();
    lines.removeAll(QByteArray());
    QSet<qint64> reported;
    for (const QByteArray &line : std::as_const(lines))
        reported.insert(line.split(';').value(1).toLongLong());
    QSet<qint64> stored;
    for (const QVariantMap &row : std::as_const(rows))
        stored.insert(row.value("id").toLongLong());
    QCOMPARE(reported, stored);
    qInfo("final report after the kills: %d sessions mailed, the same as the file holds", int(reported.size()));
}

QTEST_GUILESS_MAIN(TestCrashRounds)
#include "testcrashrounds.moc"
