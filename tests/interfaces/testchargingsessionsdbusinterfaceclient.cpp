/*
 * Runs ChargingSessionsDBusInterfaceClient against the sessions service host started as a child
 * process on a private system bus. Each test function starts the service itself, or leaves it off,
 * and cleanup stops it again, so every function begins without the service. The client is watched
 * through its sessionsReceived and errorOccurred signals and through the list sessions() keeps.
 * The cases cover the service coming and going, the value types of the maps, and how empty
 * replies, error replies and overlapping calls change what the client holds.
 */
#include "sessionfixture.h"
#include "sessionsserviceprocess.h"

#include <chargingsessionsdbusinterfaceclient.h>
#include <chargingsessionsdbusnames.h>
#include <privatesystembus.h>

#include <QDBusConnection>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QSignalSpy>
#include <QTest>

namespace {

const int serviceTimeoutMs = 30000;
// Reported at once, with no bus call made, whenever the client does not see the service on the
// bus.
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
    // The first argument of a recorded sessionsReceived emission, read as a list of session maps.
    return sessionIds(received.at(index).at(0).value<QList<QVariantMap>>());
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
    PrivateSystemBus m_bus;
    // The host program's path comes from a build-time macro; the same timeout bounds starting and
    // stopping it.
    SessionsServiceProcess m_service{QStringLiteral(ZENQO_SESSIONS_SERVICE_HOST), serviceTimeoutMs};
};

void TestChargingSessionsDBusInterfaceClient::initTestCase()
{
    // Every function runs on this one private bus; only the service process is restarted.
    QVERIFY2(m_bus.start(), qPrintable(m_bus.errorString()));
}

void TestChargingSessionsDBusInterfaceClient::cleanup()
{
    // Also runs after serviceGoingAway has already stopped the service, so stop has to succeed
    // when nothing runs.
    QVERIFY(m_service.stop());
}

void TestChargingSessionsDBusInterfaceClient::serviceAppearingLater()
{
    ChargingSessionsDBusInterfaceClient client;
    QSignalSpy received(&client, &ChargingSessionsDBusInterfaceClient::sessionsReceived);
    QSignalSpy errors(&client, &ChargingSessionsDBusInterfaceClient::errorOccurred);

    client.getSessions();
    // The error comes straight from getSessions, before the event loop runs.
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.at(0).at(0).toString(), notAvailable);
    // A call made anyway would come back as a bus error.
    QTest::qWait(100);
    QCOMPARE(errors.count(), 1);
    QCOMPARE(received.count(), 0);

    QVERIFY(m_service.start());
    client.getSessions();
    // The same client, made before the service existed, reaches it once it has appeared.
    QVERIFY(received.wait(serviceTimeoutMs));
    QCOMPARE(sessionIds(received, 0), QStringList({"3", "2", "1"}));
    QCOMPARE(sessionIds(client.sessions()), QStringList({"3", "2", "1"}));
    // The earlier error is the only one; the successful call adds none.
    QCOMPARE(errors.count(), 1);
}

void TestChargingSessionsDBusInterfaceClient::sessionMapsKeepTheirTypes()
{
    QVERIFY(m_service.start());
    ChargingSessionsDBusInterfaceClient client;
    QSignalSpy received(&client, &ChargingSessionsDBusInterfaceClient::sessionsReceived);

    // Car A, authorized by alice and triggered by carol, leaves session 3 alone.
    client.getSessions({idText(SessionFixture::carA)}, 0, 0, QStringLiteral("alice"), QStringLiteral("carol"));
    QVERIFY(received.wait(serviceTimeoutMs));
    const QList<QVariantMap> sessions = client.sessions();
    QCOMPARE(sessions.count(), 1);
    const QVariantMap session = sessions.constFirst();
    // Every field of a session arrives, 15 keys.
    QCOMPARE(session.count(), 15);
    QCOMPARE(session.value("sessionId"), QVariant(QStringLiteral("3")));
    QCOMPARE(session.value("carName"), QVariant(QStringLiteral("Family car")));
    QCOMPARE(session.value("startTimestamp"), QVariant(SessionFixture::timestamp(5)));
    QCOMPARE(session.value("endTimestamp"), QVariant(SessionFixture::timestamp(6)));
    QCOMPARE(session.value("sessionEnergy"), QVariant(12.5));
    QCOMPARE(session.value("authorizedTagHash"), QVariant(QStringLiteral("tag-c")));
    QCOMPARE(session.value("triggerSourceName"), QVariant(QStringLiteral("app")));
    // Unpacking the nested D-Bus variants must give back 64-bit integers and doubles, not strings
    // or other number types.
    QCOMPARE(session.value("startTimestamp").metaType(), QMetaType::fromType<qlonglong>());
    QCOMPARE(session.value("sessionEnergy").metaType(), QMetaType::fromType<double>());
}

void TestChargingSessionsDBusInterfaceClient::emptyReplyClearsSessions()
{
    QVERIFY(m_service.start());
    ChargingSessionsDBusInterfaceClient client;
    QSignalSpy received(&client, &ChargingSessionsDBusInterfaceClient::sessionsReceived);

    client.getSessions();
    QVERIFY(received.wait(serviceTimeoutMs));
    QCOMPARE(client.sessions().count(), 3);

    client.getSessions({idText(SessionFixture::carC)});
    QVERIFY(received.wait(serviceTimeoutMs));
    // An empty reply still emits sessionsReceived, with an empty list.
    QCOMPARE(sessionIds(received, 1), QStringList());
    // The earlier three sessions are replaced by nothing.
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

    QVERIFY(m_service.start());
    ChargingSessionsDBusInterfaceClient client;
    QSignalSpy received(&client, &ChargingSessionsDBusInterfaceClient::sessionsReceived);
    QSignalSpy errors(&client, &ChargingSessionsDBusInterfaceClient::errorOccurred);

    client.getSessions({idText(SessionFixture::carB)});
    // Car B's single session, session 2, is what an error must leave in place.
    QVERIFY(received.wait(serviceTimeoutMs));

    client.getSessions(carThingIds, startTimestamp, endTimestamp);
    QVERIFY(errors.wait(serviceTimeoutMs));
    QCOMPARE(errors.at(0).at(0).toString(), errorMessage);
    // The failed call emits no sessionsReceived.
    QCOMPARE(received.count(), 1);
    QCOMPARE(sessionIds(client.sessions()), QStringList({"2"}));
}

void TestChargingSessionsDBusInterfaceClient::callsInFlightAnswerInOrder()
{
    QVERIFY(m_service.start());
    ChargingSessionsDBusInterfaceClient client;
    QSignalSpy received(&client, &ChargingSessionsDBusInterfaceClient::sessionsReceived);

    client.getSessions({idText(SessionFixture::carA)});
    client.getSessions({idText(SessionFixture::carB)});
    // Both calls are sent before either is answered.
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 2, serviceTimeoutMs);
    QCOMPARE(sessionIds(received, 0), QStringList({"3", "1"}));
    QCOMPARE(sessionIds(received, 1), QStringList({"2"}));
    // The client ends up holding the answer to the call made last.
    QCOMPARE(sessionIds(client.sessions()), QStringList({"2"}));
    // The client's pending call watchers are its children and go away once their answers are
    // handled.
    QTRY_VERIFY(client.findChildren<QDBusPendingCallWatcher *>().isEmpty());
}

void TestChargingSessionsDBusInterfaceClient::serviceGoingAway()
{
    QVERIFY(m_service.start());
    ChargingSessionsDBusInterfaceClient client;
    QSignalSpy received(&client, &ChargingSessionsDBusInterfaceClient::sessionsReceived);
    QSignalSpy errors(&client, &ChargingSessionsDBusInterfaceClient::errorOccurred);
    client.getSessions();
    QVERIFY(received.wait(serviceTimeoutMs));

    // A watcher of the test's own, to know when the service's name has left the bus.
    QDBusServiceWatcher watcher(QLatin1String(ChargingSessionsDBusNames::serviceName), QDBusConnection::systemBus(),
                                QDBusServiceWatcher::WatchForUnregistration);
    QSignalSpy unregistered(&watcher, &QDBusServiceWatcher::serviceUnregistered);
    QVERIFY(m_service.stop());
    QTRY_COMPARE(unregistered.count(), 1);
    // The client's own watcher has the same signal queued.
    QTest::qWait(50);

    client.getSessions();
    // Once the name is gone, getSessions reports the error at once, without a call.
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.at(0).at(0).toString(), notAvailable);
    // Sessions received before the service went away are kept.
    QCOMPARE(client.sessions().count(), 3);
}

QTEST_GUILESS_MAIN(TestChargingSessionsDBusInterfaceClient)

#include "testchargingsessionsdbusinterfaceclient.moc"
