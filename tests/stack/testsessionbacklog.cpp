#include <sessionsdatabasereader.h>
#include <stackprocesses.h>
#include <simulatedintegrations.h>

#include <QDeadlineTimer>
#include <QFile>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTest>
#include <QUuid>

#include <cmath>

namespace {

using S = SimulatedIntegrations;

// Generous: an ASan build of zenqod on a loaded two-core machine.
const int drainTimeoutMs = 600000;

const char missingSessionWarning[] =
        "Could not finish session due to plugged out event because there is no active session for this charger.";

// What the file holds for the sessions from a given id on.
struct RowFigures
{
    int rows = 0;
    int openRows = 0;
    int wrongEnergies = 0;
};

// zenqod's resident memory in kB, from the kernel's view of the process.
qint64 residentKilobytes(qint64 processId)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(processId));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QRegularExpression resident(QStringLiteral("^VmRSS:\\s+(\\d+) kB$"), QRegularExpression::MultilineOption);
    return resident.match(QString::fromLatin1(status.readAll())).captured(1).toLongLong();
}

}

// Session tracking of zenqod when the store answers later than the chargers
// report: plug-ins shorter than a write, several chargers at full speed, and
// the file held by another process longer than SQLite's busy timeout. Every
// plug-in must end as one closed row with its own energy. Prints the figures.
class TestSessionBacklog : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void shortPlugIns();
    void fastPlugInsOnFourChargers();
    void fileHeldLongerThanBusyTimeout();

private:
    // Waits until the rows from firstId on are expectedRows, all closed, and
    // the file is quiet; their figures against the expected energy.
    RowFigures waitForClosedRows(int firstId, int expectedRows, double expectedEnergy);
    int nextSessionId();
    // The longest the store's job queue was since the log offset.
    int queuePeakSince(qsizetype logOffset) const;
    int missingSessionWarningsSince(qsizetype logOffset) const;

    StackProcesses m_stack;
    // The meter of each charger only grows, as a real one does.
    QHash<QString, double> m_meters;
};

void TestSessionBacklog::initTestCase()
{
    // The store's debug lines tell how long its queue gets.
    m_stack.setZenqodLogRules(QStringLiteral("*.debug=false;*.info=false;ChargingSessions.debug=true;ChargingSessions.info=true"));
    QVERIFY2(m_stack.start(), qPrintable(m_stack.errorString()));
    QVERIFY2(m_stack.addChargerAndCar(), qPrintable(m_stack.errorString()));
}

void TestSessionBacklog::cleanupTestCase()
{
    QVERIFY2(m_stack.stop(), qPrintable(m_stack.errorString()));
}

// Each plug-in ends within a few milliseconds, before its row can be
// confirmed, and is then left alone.
void TestSessionBacklog::shortPlugIns()
{
    const int plugIns = 20;
    const qsizetype logOffset = m_stack.zenqodMessages().size();
    const int firstId = nextSessionId();
    double meter = 100.0;
    QVERIFY(m_stack.setMeterReading(meter));
    for (int i = 0; i < plugIns; ++i) {
        QVERIFY2(m_stack.plugIn(true), qPrintable(m_stack.errorString()));
        meter += 1.0;
        QVERIFY2(m_stack.setMeterReading(meter), qPrintable(m_stack.errorString()));
        QVERIFY2(m_stack.plugIn(false), qPrintable(m_stack.errorString()));
        QTest::qWait(2000);
    }
    m_meters.insert(m_stack.chargerId(), meter);

    const RowFigures figures = waitForClosedRows(firstId, plugIns, 1.0);
    const int warnings = missingSessionWarningsSince(logOffset);
    qInfo("short plug-ins: %d plug-ins, %d rows, %d open rows, %d wrong energies, %d missing-session warnings, "
          "queue peak %d", plugIns, figures.rows, figures.openRows, figures.wrongEnergies, warnings,
          queuePeakSince(logOffset));
    QCOMPARE(figures.rows, plugIns);
    QCOMPARE(figures.openRows, 0);
    QCOMPARE(figures.wrongEnergies, 0);
    QCOMPARE(warnings, 0);
}

// Plug-in, meter reading and unplug of four chargers, sent without waiting
// for any answer: the store falls far behind the events.
void TestSessionBacklog::fastPlugInsOnFourChargers()
{
    const int rounds = 250;
    const double energy = 1.5;
    QStringList chargers { m_stack.chargerId() };
    for (int i = 2; i <= 4; ++i) {
        const QString chargerId = m_stack.addFurtherChargerWithCar(QStringLiteral("Wallbox %1").arg(i),
                                                                   QStringLiteral("WB-%1").arg(i));
        QVERIFY2(!chargerId.isEmpty(), qPrintable(m_stack.errorString()));
        chargers << chargerId;
    }
    for (const QString &chargerId : qAsConst(chargers)) {
        const double meter = m_meters.value(chargerId, 200.0);
        m_meters.insert(chargerId, meter);
        QVERIFY(m_stack.sendThingState(chargerId, S::evChargerTotalEnergyConsumedStateTypeId, meter) > 0);
    }

    const qsizetype logOffset = m_stack.zenqodMessages().size();
    const int firstId = nextSessionId();
    const qint64 memoryBefore = residentKilobytes(m_stack.zenqodProcessId());
    QList<int> requests;
    for (int round = 0; round < rounds; ++round) {
        for (const QString &chargerId : qAsConst(chargers)) {
            const double meter = m_meters.value(chargerId) + energy;
            m_meters.insert(chargerId, meter);
            requests << m_stack.sendThingState(chargerId, S::evChargerPluggedInStateTypeId, true)
                     << m_stack.sendThingState(chargerId, S::evChargerTotalEnergyConsumedStateTypeId, meter)
                     << m_stack.sendThingState(chargerId, S::evChargerPluggedInStateTypeId, false);
        }
    }
    for (int id : qAsConst(requests)) {
        const QVariantMap reply = m_stack.rpc()->waitForReply(id, StackProcesses::callTimeoutMs);
        QCOMPARE(reply.value(QStringLiteral("status")).toString(), QStringLiteral("success"));
        m_stack.rpc()->takeReply(id);
    }

    const int plugIns = rounds * int(chargers.count());
    const RowFigures figures = waitForClosedRows(firstId, plugIns, energy);
    const qint64 memoryAfter = residentKilobytes(m_stack.zenqodProcessId());
    const int warnings = missingSessionWarningsSince(logOffset);
    qInfo("fast plug-ins on %d chargers: %d plug-ins, %d rows, %d open rows, %d wrong energies, "
          "%d missing-session warnings, queue peak %d, zenqod memory %lld kB before and %lld kB after",
          int(chargers.count()), plugIns, figures.rows, figures.openRows, figures.wrongEnergies, warnings,
          queuePeakSince(logOffset), memoryBefore, memoryAfter);
    QCOMPARE(figures.rows, plugIns);
    QCOMPARE(figures.openRows, 0);
    QCOMPARE(figures.wrongEnergies, 0);
    QCOMPARE(warnings, 0);
}

// Another process (a backup, a user's sqlite3 shell) holds a read transaction
// on the file for 12 s, longer than SQLite's 5 s busy timeout, while one
// session ends and a short one follows.
void TestSessionBacklog::fileHeldLongerThanBusyTimeout()
{
    const qsizetype logOffset = m_stack.zenqodMessages().size();
    const int firstId = nextSessionId();
    double meter = m_meters.value(m_stack.chargerId(), 300.0) + 10.0;
    QVERIFY(m_stack.setMeterReading(meter));
    QVERIFY2(m_stack.plugIn(true), qPrintable(m_stack.errorString()));
    SessionsDatabaseReader reader(m_stack.sessionsDatabasePath());
    QTRY_VERIFY_WITH_TIMEOUT(!reader.readSession(firstId).isEmpty(), drainTimeoutMs);

    const QString connectionName = QStringLiteral("holder");
    {
        QSqlDatabase holder = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName);
        holder.setDatabaseName(m_stack.sessionsDatabasePath());
        QVERIFY2(holder.open(), qPrintable(holder.lastError().text()));
        QSqlQuery hold(holder);
        // A deferred transaction takes its shared lock with the first read
        // and keeps it until it ends.
        QVERIFY2(hold.exec(QStringLiteral("BEGIN;")) && hold.exec(QStringLiteral("SELECT count(*) FROM chargingSessions;")),
                 qPrintable(hold.lastError().text()));
        QVERIFY(hold.next());
        hold.finish();

        meter += 2.5;
        QVERIFY(m_stack.setMeterReading(meter));
        QVERIFY2(m_stack.plugIn(false), qPrintable(m_stack.errorString()));
        QVERIFY2(m_stack.plugIn(true), qPrintable(m_stack.errorString()));
        meter += 0.5;
        QVERIFY(m_stack.setMeterReading(meter));
        QVERIFY2(m_stack.plugIn(false), qPrintable(m_stack.errorString()));
        QTest::qWait(12000);
        QVERIFY(hold.exec(QStringLiteral("COMMIT;")));
        holder.close();
    }
    QSqlDatabase::removeDatabase(connectionName);
    m_meters.insert(m_stack.chargerId(), meter);

    QList<QVariantMap> rows;
    // Two sessions: long enough for the slowest build once the file is free.
    QDeadlineTimer deadline(120000);
    forever {
        QVERIFY2(reader.readSessions(&rows), qPrintable(reader.errorString()));
        rows.erase(std::remove_if(rows.begin(), rows.end(), [firstId](const QVariantMap &row) {
            return row.value(QStringLiteral("id")).toInt() < firstId;
        }), rows.end());
        const bool closed = rows.count() == 2 && std::all_of(rows.cbegin(), rows.cend(), [](const QVariantMap &row) {
            return row.value(QStringLiteral("endTimestamp")).isValid();
        });
        if (closed || deadline.hasExpired())
            break;
        QTest::qWait(200);
    }
    // zenqod's log reaches the test a little after the file.
    QTRY_VERIFY_WITH_TIMEOUT(m_stack.zenqodMessages().mid(logOffset).contains("went through"), 30000);
    const QString messages = QString::fromUtf8(m_stack.zenqodMessages().mid(logOffset));
    QStringList energies;
    for (const QVariantMap &row : qAsConst(rows))
        energies << (row.value(QStringLiteral("endTimestamp")).isValid() ? QStringLiteral("closed ") : QStringLiteral("open "))
                    + row.value(QStringLiteral("sessionEnergy")).toString();
    qInfo("file held 12 s: %d rows (%s), %d locked warnings, queue peak %d", int(rows.count()),
          qPrintable(energies.join(QLatin1String(", "))),
          int(messages.count(QStringLiteral("is locked by another process"))), queuePeakSince(logOffset));
    QCOMPARE(rows.count(), 2);
    QVERIFY(rows.at(0).value(QStringLiteral("endTimestamp")).isValid());
    QVERIFY(rows.at(1).value(QStringLiteral("endTimestamp")).isValid());
    QCOMPARE(rows.at(0).value(QStringLiteral("sessionEnergy")).toDouble(), 2.5);
    QCOMPARE(rows.at(1).value(QStringLiteral("sessionEnergy")).toDouble(), 0.5);
    QVERIFY2(messages.contains(QStringLiteral("is locked by another process")), qPrintable(messages.right(2000)));
    QCOMPARE(missingSessionWarningsSince(logOffset), 0);
}

RowFigures TestSessionBacklog::waitForClosedRows(int firstId, int expectedRows, double expectedEnergy)
{
    SessionsDatabaseReader reader(m_stack.sessionsDatabasePath());
    RowFigures figures;
    RowFigures previous;
    QDeadlineTimer deadline(drainTimeoutMs);
    while (!deadline.hasExpired()) {
        QList<QVariantMap> rows;
        if (!reader.readSessions(&rows)) {
            qWarning("%s", qPrintable(reader.errorString()));
            break;
        }
        figures = RowFigures();
        for (const QVariantMap &row : qAsConst(rows)) {
            if (row.value(QStringLiteral("id")).toInt() < firstId)
                continue;
            ++figures.rows;
            if (!row.value(QStringLiteral("endTimestamp")).isValid())
                ++figures.openRows;
            else if (std::abs(row.value(QStringLiteral("sessionEnergy")).toDouble() - expectedEnergy) > 1e-9)
                ++figures.wrongEnergies;
        }
        // Done when everything is closed; given up on when the file stood
        // still for a while with rows left open (the old behaviour).
        if (figures.rows >= expectedRows && figures.openRows == 0)
            break;
        QTest::qWait(2000);
        if (figures.rows == previous.rows && figures.openRows == previous.openRows
                && figures.wrongEnergies == previous.wrongEnergies && figures.rows > 0) {
            QTest::qWait(5000);
            QList<QVariantMap> again;
            if (reader.readSessions(&again) && again == rows)
                break;
        }
        previous = figures;
    }
    return figures;
}

int TestSessionBacklog::nextSessionId()
{
    QList<QVariantMap> rows;
    SessionsDatabaseReader reader(m_stack.sessionsDatabasePath());
    if (!reader.readSessions(&rows) || rows.isEmpty())
        return 1;
    return rows.last().value(QStringLiteral("id")).toInt() + 1;
}

int TestSessionBacklog::queuePeakSince(qsizetype logOffset) const
{
    const QString messages = QString::fromUtf8(m_stack.zenqodMessages().mid(logOffset));
    const QRegularExpression scheduled(QStringLiteral("\\((\\d+) jobs in the queue\\)"));
    int peak = 0;
    for (auto match = scheduled.globalMatch(messages); match.hasNext();)
        peak = qMax(peak, match.next().captured(1).toInt());
    return peak;
}

int TestSessionBacklog::missingSessionWarningsSince(qsizetype logOffset) const
{
    return int(m_stack.zenqodMessages().mid(logOffset).count(missingSessionWarning));
}

QTEST_GUILESS_MAIN(TestSessionBacklog)
#include "testsessionbacklog.moc"
