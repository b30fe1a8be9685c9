/*
 * Stress test that starts the whole stack through StackProcesses and opens fifty JSON-RPC TCP
 * clients that call it without pause. While they run, it drives a charger through one session
 * (plugged in, charging, unplugged) and asks for a mailed report. Each CallingClient keeps exactly
 * one request in flight and sends the next one from its reply handler. A client stops only after
 * it has been told to finish and has reached its share. The test slot waits until every client is
 * done, then sums answers and failures, logs throughput and the slowest call, and checks the
 * session row in the sessions database and the single CSV attachment in the mail spool.
 */
#include <jsonrpctcpclient.h>
#include <sessionsdatabasereader.h>
#include <stackprocesses.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QTest>

#include <algorithm>
#include <memory>

namespace {

// With 50 clients at 200 calls each, at least 10000 answered calls are needed to pass; the total
// is usually higher, since clients keep calling until told to finish.
const int clientCount = 50;
const int callsPerClient = 200;
// Generous: an ASan build of zenqod on a loaded two-core machine.
const int timeoutMs = 240000;

// Each client cycles through these methods starting at an offset equal to its index, so
// neighbouring clients call different methods at the same moment.
const char *const mixedMethods[] = { "JSONRPC.Hello", "ChargingSessions.GetConfiguration",
                                     "ChargingSessions.GetReportProfiles", "Integrations.GetThings" };

// One client of the crowd: a call at a time, the next one as soon as the last
// is answered, round the mixed methods; it keeps going past its share until
// told to stop, so the crowd is still there for everything the test does
// meanwhile.
class CallingClient : public QObject
{
    Q_OBJECT
public:
    // The reply signal is connected here, before any request can be sent, so no answer is missed.
    explicit CallingClient(int index)
        : m_index(index)
    {
        connect(&m_client, &JsonRpcTcpClient::replyReceived, this, &CallingClient::onReplyReceived);
    }

    bool connectTo(quint16 port) { return m_client.connectToServer(QHostAddress::LocalHost, port); }
    void start() { sendNext(); }
    // This only sets a flag; it is checked on the next reply, so a client already past its share
    // stops after one more answer.
    void finishAfterShare() { m_finishAfterShare = true; }

    bool isDone() const { return m_done; }
    int answered() const { return m_answered; }
    QStringList failures() const { return m_failures; }
    // The longest round trip seen, in nanoseconds, from just before sendRequest to the matching
    // reply.
    qint64 slowestNs() const { return m_slowestNs; }
    QString slowestMethod() const { return m_slowestMethod; }
    QString errorString() const { return m_client.errorString(); }

private:
    void sendNext()
    {
        // Rotation example: client 5 after 6 answers picks index (5 + 6) % 4 = 3,
        // Integrations.GetThings.
        m_method = QLatin1String(mixedMethods[(m_index + m_answered) % std::size(mixedMethods)]);
        m_timer.start();
        m_id = m_client.sendRequest(m_method);
        // A negative id means nothing was sent; the client marks itself done so that allDone()
        // still turns true and the failure is reported instead of waiting out the timeout.
        if (m_id < 0) {
            m_failures << QStringLiteral("%1: not connected: %2").arg(m_method, m_client.errorString());
            m_done = true;
        }
    }

    void onReplyReceived(int id, const QVariantMap &reply)
    {
        // Only the one outstanding id is handled; any other reply the client signals is ignored.
        if (id != m_id)
            return;
        const qint64 elapsed = m_timer.nsecsElapsed();
        if (elapsed > m_slowestNs) {
            m_slowestNs = elapsed;
            m_slowestMethod = m_method;
        }
        m_client.takeReply(id);
        ++m_answered;
        // A non-success reply is recorded with its error text but does not stop the client;
        // failures are judged only once all clients are done.
        if (reply.value(QStringLiteral("status")).toString() != QLatin1String("success"))
            m_failures << QStringLiteral("%1: %2").arg(m_method, reply.value(QStringLiteral("error")).toString());
        // Both conditions are needed: a client told to finish early still completes its 200 calls
        // before stopping.
        if (m_finishAfterShare && m_answered >= callsPerClient)
            m_done = true;
        else
            sendNext();
    }

    const int m_index;
    JsonRpcTcpClient m_client;
    QElapsedTimer m_timer;
    QString m_method;
    int m_id = -1;
    int m_answered = 0;
    bool m_finishAfterShare = false;
    bool m_done = false;
    QStringList m_failures;
    qint64 m_slowestNs = 0;
    QString m_slowestMethod;
};

}

// Fifty clients keep zenqod busy with reads over TCP while a charger records
// a session and a report is mailed: every call must be answered, and the
// session and the mail must come out whole.
class TestLoad : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void crowdOfClientsWhileRecordingAndReporting();

private:
    QVariantMap sessionRow(int id);
    bool allDone() const;

    StackProcesses m_stack;
    // QObject can be neither copied nor moved, so the clients are held by pointer.
    std::vector<std::unique_ptr<CallingClient>> m_clients;
};

void TestLoad::initTestCase()
{
    // Order matters: the stack must run before the charger and car are added, and the meter
    // reading of 250 is the baseline that energyEnd must later exceed.
    QVERIFY2(m_stack.start(), qPrintable(m_stack.errorString()));
    QVERIFY2(m_stack.addChargerAndCar(), qPrintable(m_stack.errorString()));
    QVERIFY2(m_stack.setMeterReading(250.0), qPrintable(m_stack.errorString()));
    QVERIFY2(m_stack.configureReports("Load test"), qPrintable(m_stack.errorString()));
}

void TestLoad::cleanupTestCase()
{
    // The clients are destroyed first, while the processes they are connected to are still
    // running.
    m_clients.clear();
    QVERIFY2(m_stack.stop(), qPrintable(m_stack.errorString()));
}

void TestLoad::crowdOfClientsWhileRecordingAndReporting()
{
    for (int i = 0; i < clientCount; ++i) {
        m_clients.push_back(std::make_unique<CallingClient>(i));
        // Each connection is checked at once; one failed connect ends the test before any load
        // begins.
        QVERIFY2(m_clients.back()->connectTo(m_stack.port()), qPrintable(m_clients.back()->errorString()));
    }
    // Timed from the first request until all clients are done; this gives the calls-per-second
    // figure.
    QElapsedTimer load;
    load.start();
    for (const auto &client : m_clients)
        client->start();

    // A whole session while the crowd calls: plugged in, charged, unplugged.
    QVERIFY2(m_stack.plugIn(true), qPrintable(m_stack.errorString()));
    QVERIFY2(m_stack.enableCharging(true, "anna", "Anna Berger", "testload"), qPrintable(m_stack.errorString()));
    // The row reaches above 250 only once charging has moved the meter past the initial reading;
    // each poll builds a fresh reader through sessionRow.
    QTRY_VERIFY_WITH_TIMEOUT(sessionRow(1).value("energyEnd").toDouble() > 250.0, timeoutMs);
    QVERIFY2(m_stack.enableCharging(false), qPrintable(m_stack.errorString()));
    QVERIFY2(m_stack.plugIn(false), qPrintable(m_stack.errorString()));
    // A valid end timestamp shows the unplug closed the session.
    QTRY_VERIFY_WITH_TIMEOUT(sessionRow(1).value("endTimestamp").isValid(), timeoutMs);

    // The report, still under load; its reply comes once the mail is out.
    QCOMPARE(m_stack.call("ChargingSessions.SendReport").value("chargingSessionsError").toString(),
             QStringLiteral("ChargingSessionsErrorNoError"));

    // Clients may stop only from here on, so the crowd keeps calling through the whole session and
    // the report.
    for (const auto &client : m_clients)
        client->finishAfterShare();
    QTRY_VERIFY_WITH_TIMEOUT(allDone(), timeoutMs);
    const double seconds = load.nsecsElapsed() / 1e9;

    int answered = 0;
    qint64 slowestNs = 0;
    QString slowestMethod;
    QStringList failures;
    for (const auto &client : m_clients) {
        answered += client->answered();
        failures << client->failures();
        // A client that fell short prints its connection error as the failure message.
        QVERIFY2(client->answered() >= callsPerClient, qPrintable(client->errorString()));
        if (client->slowestNs() > slowestNs) {
            slowestNs = client->slowestNs();
            slowestMethod = client->slowestMethod();
        }
    }
    // Only the first five failures are printed, to keep the output readable.
    QVERIFY2(failures.isEmpty(), qPrintable(failures.mid(0, 5).join(QLatin1Char('\n'))));
    // Example: 10400 calls answered in 52.0 s prints 200 calls per second.
    qInfo("load: %d clients, %d calls answered (at least %d each) in %.1f s: %.0f calls per second; "
          "slowest call %.1f ms (%s)", clientCount, answered, callsPerClient, seconds, answered / seconds,
          slowestNs / 1e6, qPrintable(slowestMethod));

    // The session is whole and the mail carries it.
    const QVariantMap row = sessionRow(1);
    QVERIFY(row.value("sessionEnergy").toDouble() > 0.0);
    QVERIFY(row.value("energyEnd").toDouble() > row.value("energyStart").toDouble());
    QCOMPARE(row.value("carUuid").toString(), m_stack.carId());
    QCOMPARE(row.value("triggerUsername").toString(), QStringLiteral("anna"));

    // The report is expected as the first spooled message, with exactly one attachment.
    const QDir attachments(m_stack.mailSpoolDirectory() + QStringLiteral("/000001/attachments"));
    const QStringList files = attachments.entryList(QDir::Files);
    QCOMPARE(files.size(), 1);
    QFile csv(attachments.filePath(files.constFirst()));
    QVERIFY(csv.open(QIODevice::ReadOnly));
    // After trimming, the CSV must hold the header plus one line for the single session.
    const QList<QByteArray> lines = csv.readAll().trimmed().split('\n');
    QCOMPARE(lines.size(), 2);
    // Only the leading fields are compared, since the rest varies with times and energy.
    QVERIFY2(lines.at(1).startsWith("1;1;Garage wallbox;"), lines.at(1).constData());
    qInfo("load: session 1 closed with %.4f kWh and mailed in %s while the clients called",
          row.value("sessionEnergy").toDouble(), qPrintable(files.constFirst()));
}

QVariantMap TestLoad::sessionRow(int id)
{
    // A fresh reader is built on every call, so polling loops never reuse an earlier read.
    return SessionsDatabaseReader(m_stack.sessionsDatabasePath()).readSession(id);
}

bool TestLoad::allDone() const
{
    // With an empty client list this returns true.
    return std::all_of(m_clients.cbegin(), m_clients.cend(), [](const auto &client) { return client->isDone(); });
}

QTEST_GUILESS_MAIN(TestLoad)

#include "testload.moc"
