#include "sessionfixture.h"

#include <childprocess.h>
#include <chargingsessionsdbusinterfaceclient.h>
#include <chargingsessionsdbusnames.h>
#include <privatesystembus.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

namespace {

const int serviceTimeoutMs = 30000;
const QString notAvailable = QStringLiteral("Charging sessions DBus interface is not available");

QString idText(const ThingId &id)
{
    return id.toString(QUuid::WithoutBraces);
}

QStringList sessionIds(const QList<QVariantMap> &sessions)
{
    QStringList ids;
    for (const QVariantMap &session : sessions)
        ids.append(session.value(QStringLiteral("sessionId")).toString());
    return ids;
}

QStringList sessionIds(const QSignalSpy &received, int index)
{
    return sessionIds(received.at(index).at(0).value<QList<QVariantMap>>());
}

bool serviceOnBus()
{
    return QDBusConnection::systemBus().interface()->isServiceRegistered(
                QLatin1String(ChargingSessionsDBusNames::serviceName)).value();
}

}

// The client against the real service running in a process of its own (the
// way a tool reads the sessions of zenqod), on a private bus.
class TestChargingSessionsDBusInterfaceClient : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void serviceAppearingLater();
    void sessionMapsKeepTheirTypes();
    void emptyReplyClearsSessions();
    void errorReplyKeepsSessions_data();
    void errorReplyKeepsSessions();
    void callsInFlightAnswerInOrder();
    void serviceGoingAway();

private:
    bool startService();
    bool stopService();

    PrivateSystemBus m_bus;
    QProcess m_service;
};

void TestChargingSessionsDBusInterfaceClient::initTestCase()
{
    QVERIFY2(m_bus.start(), qPrintable(m_bus.errorString()));
    m_service.setProcessChannelMode(QProcess::ForwardedChannels);
    endWithParent(m_service);
}

void TestChargingSessionsDBusInterfaceClient::cleanup()
{
    QVERIFY(stopService());
}

void TestChargingSessionsDBusInterfaceClient::serviceAppearingLater()
{
    ChargingSessionsDBusInterfaceClient client;
    QSignalSpy received(&client, &ChargingSessionsDBusInterfaceClient::sessionsReceived);
    QSignalSpy errors(&client, &ChargingSessionsDBusInterfaceClient::errorOccurred);

    client.getSessions();
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.at(0).at(0).toString(), notAvailable);
    // A call made anyway would come back as a bus error.
    QTest::qWait(100);
    QCOMPARE(errors.count(), 1);
    QCOMPARE(received.count(), 0);

    QVERIFY(startService());
    client.getSessions();
    QVERIFY(received.wait(serviceTimeoutMs));
    QCOMPARE(sessionIds(received, 0), QStringList({"3", "2", "1"}));
    QCOMPARE(sessionIds(client.sessions()), QStringList({"3", "2", "1"}));
    QCOMPARE(errors.count(), 1);
}

void TestChargingSessionsDBusInterfaceClient::sessionMapsKeepTheirTypes()
{
    QVERIFY(startService());
    ChargingSessionsDBusInterfaceClient client;
    QSignalSpy received(&client, &ChargingSessionsDBusInterfaceClient::sessionsReceived);

    client.getSessions({idText(SessionFixture::carA)}, 0, 0, QStringLiteral("alice"), QStringLiteral("carol"));
    QVERIFY(received.wait(serviceTimeoutMs));
    const QList<QVariantMap> sessions = client.sessions();
    QCOMPARE(sessions.count(), 1);
    const QVariantMap session = sessions.constFirst();
    QCOMPARE(session.count(), 15);
    QCOMPARE(session.value("sessionId"), QVariant(QStringLiteral("3")));
    QCOMPARE(session.value("carName"), QVariant(QStringLiteral("Family car")));
    QCOMPARE(session.value("startTimestamp"), QVariant(SessionFixture::timestamp(5)));
    QCOMPARE(session.value("endTimestamp"), QVariant(SessionFixture::timestamp(6)));
    QCOMPARE(session.value("sessionEnergy"), QVariant(12.5));
    QCOMPARE(session.value("authorizedTagHash"), QVariant(QStringLiteral("tag-c")));
    QCOMPARE(session.value("triggerSourceName"), QVariant(QStringLiteral("app")));
    QCOMPARE(session.value("startTimestamp").metaType(), QMetaType::fromType<qlonglong>());
    QCOMPARE(session.value("sessionEnergy").metaType(), QMetaType::fromType<double>());
}

void TestChargingSessionsDBusInterfaceClient::emptyReplyClearsSessions()
{
    QVERIFY(startService());
    ChargingSessionsDBusInterfaceClient client;
    QSignalSpy received(&client, &ChargingSessionsDBusInterfaceClient::sessionsReceived);

    client.getSessions();
    QVERIFY(received.wait(serviceTimeoutMs));
    QCOMPARE(client.sessions().count(), 3);

    client.getSessions({idText(SessionFixture::carC)});
    QVERIFY(received.wait(serviceTimeoutMs));
    QCOMPARE(sessionIds(received, 1), QStringList());
    QCOMPARE(client.sessions(), QList<QVariantMap>());
}

void TestChargingSessionsDBusInterfaceClient::errorReplyKeepsSessions_data()
{
    QTest::addColumn<QStringList>("carThingIds");
    QTest::addColumn<qint64>("startTimestamp");
    QTest::addColumn<qint64>("endTimestamp");
    QTest::addColumn<QString>("errorMessage");

    QTest::newRow("invalid time range") << QStringList() << SessionFixture::timestamp(2) << SessionFixture::timestamp(1)
                                        << QStringLiteral("Invalid timerange");
    QTest::newRow("invalid car id") << QStringList({"car-1"}) << qint64(0) << qint64(0)
                                    << QStringLiteral("Invalid car thing ID: \"car-1\"");
}

void TestChargingSessionsDBusInterfaceClient::errorReplyKeepsSessions()
{
    QFETCH(QStringList, carThingIds);
    QFETCH(qint64, startTimestamp);
    QFETCH(qint64, endTimestamp);
    QFETCH(QString, errorMessage);

    QVERIFY(startService());
    ChargingSessionsDBusInterfaceClient client;
    QSignalSpy received(&client, &ChargingSessionsDBusInterfaceClient::sessionsReceived);
    QSignalSpy errors(&client, &ChargingSessionsDBusInterfaceClient::errorOccurred);

    client.getSessions({idText(SessionFixture::carB)});
    QVERIFY(received.wait(serviceTimeoutMs));

    client.getSessions(carThingIds, startTimestamp, endTimestamp);
    QVERIFY(errors.wait(serviceTimeoutMs));
    QCOMPARE(errors.at(0).at(0).toString(), errorMessage);
    QCOMPARE(received.count(), 1);
    QCOMPARE(sessionIds(client.sessions()), QStringList({"2"}));
}

void TestChargingSessionsDBusInterfaceClient::callsInFlightAnswerInOrder()
{
    QVERIFY(startService());
    ChargingSessionsDBusInterfaceClient client;
    QSignalSpy received(&client, &ChargingSessionsDBusInterfaceClient::sessionsReceived);

    client.getSessions({idText(SessionFixture::carA)});
    client.getSessions({idText(SessionFixture::carB)});
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 2, serviceTimeoutMs);
    QCOMPARE(sessionIds(received, 0), QStringList({"3", "1"}));
    QCOMPARE(sessionIds(received, 1), QStringList({"2"}));
    QCOMPARE(sessionIds(client.sessions()), QStringList({"2"}));
    QTRY_VERIFY(client.findChildren<QDBusPendingCallWatcher *>().isEmpty());
}

void TestChargingSessionsDBusInterfaceClient::serviceGoingAway()
{
    QVERIFY(startService());
    ChargingSessionsDBusInterfaceClient client;
    QSignalSpy received(&client, &ChargingSessionsDBusInterfaceClient::sessionsReceived);
    QSignalSpy errors(&client, &ChargingSessionsDBusInterfaceClient::errorOccurred);
    client.getSessions();
    QVERIFY(received.wait(serviceTimeoutMs));

    QDBusServiceWatcher watcher(QLatin1String(ChargingSessionsDBusNames::serviceName), QDBusConnection::systemBus(),
                                QDBusServiceWatcher::WatchForUnregistration);
    QSignalSpy unregistered(&watcher, &QDBusServiceWatcher::serviceUnregistered);
    QVERIFY(stopService());
    QTRY_COMPARE(unregistered.count(), 1);
    // The client's own watcher has the same signal queued.
    QTest::qWait(50);

    client.getSessions();
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.at(0).at(0).toString(), notAvailable);
    QCOMPARE(client.sessions().count(), 3);
}

bool TestChargingSessionsDBusInterfaceClient::startService()
{
    m_service.start(QStringLiteral(ZENQO_SESSIONS_SERVICE_HOST), QStringList());
    if (!m_service.waitForStarted(serviceTimeoutMs)) {
        qWarning("Cannot start the sessions service host: %s", qPrintable(m_service.errorString()));
        return false;
    }
    if (!QTest::qWaitFor([this] { return serviceOnBus() || m_service.state() != QProcess::Running; },
                         serviceTimeoutMs) || !serviceOnBus()) {
        qWarning("The sessions service did not come onto the bus");
        return false;
    }
    return true;
}

// Ends the service the way that lets it shut down cleanly; it has to.
bool TestChargingSessionsDBusInterfaceClient::stopService()
{
    if (m_service.state() == QProcess::NotRunning)
        return true;
    m_service.closeWriteChannel();
    if (!QTest::qWaitFor([this] { return m_service.state() == QProcess::NotRunning; }, serviceTimeoutMs)) {
        stopChildProcess(m_service, serviceTimeoutMs);
        qWarning("The sessions service host did not end when its input closed");
        return false;
    }
    if (m_service.exitStatus() != QProcess::NormalExit || m_service.exitCode() != 0) {
        qWarning("The sessions service host ended with exit code %d", m_service.exitCode());
        return false;
    }
    return QTest::qWaitFor([] { return !serviceOnBus(); }, serviceTimeoutMs);
}

QTEST_GUILESS_MAIN(TestChargingSessionsDBusInterfaceClient)

#include "testchargingsessionsdbusinterfaceclient.moc"
