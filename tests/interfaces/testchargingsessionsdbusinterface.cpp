/*
 * Exercises the GetSessions method of ChargingSessionsDBusInterface over a private system bus
 * started by TrackingTestHost, with the store refilled from SessionFixture before every test
 * function. Each call goes through callGetSessions, either over the separate "remote-caller"
 * connection, which waits on a pending call while the event loop runs so the service in this same
 * thread can answer, or over this process's own system bus connection. The helpers unpack the
 * reply into maps and session ids for the comparisons. Refused calls are checked for their logged
 * warning, for the D-Bus error a remote caller gets, and for the empty list a local caller gets.
 */
#include "busmonitor.h"
#include "sessionfixture.h"

#include <chargingsessionsdbusinterface.h>
#include <chargingsessionsdbusnames.h>
#include <chargingsessionsdbusreplysize.h>
#include <chargingsessionsdatabase.h>
#include <energymanagerdbusclient.h>
#include <chargingsessionsmanager.h>
#include <trackingtesthost.h>
#include <zenqosettings.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include <limits>
#include <memory>

namespace {

// Which connection a call travels on; the data rows carry it as a column, hence the metatype
// declaration further down.
enum Caller {
    CallerRemote,
    CallerLocal
};

// Used both as the D-Bus timeout of a remote call and, plus one second, as the limit on waiting
// for it.
const int replyTimeoutMs = 10000;

// Without braces; a braced or upper-case spelling of the same UUID still names the same car, as
// the "two spellings" row expects.
QString idText(const ThingId &id)
{
    return id.toString(QUuid::WithoutBraces);
}

// The full six-argument GetSessions form; a start or end of 0 and empty strings leave that filter
// open in the rows below.
QVariantList getSessionsArguments(const QStringList &carThingIds, qint64 startTimestamp = 0, qint64 endTimestamp = 0,
                                  const QString &authorizedUsername = QString(),
                                  const QString &triggerUsername = QString(),
                                  const QString &authorizedTagHash = QString())
{
    return {carThingIds, startTimestamp, endTimestamp, authorizedUsername, triggerUsername, authorizedTagHash};
}

// The reply's "av" arrives packed, and so does each a{sv} inside it.
QList<QVariantMap> sessionMaps(const QDBusMessage &reply)
{
    QList<QVariantMap> maps;
    // A reply without arguments yields an invalid variant here and so an empty list, which makes
    // comparisons against expected ids fail instead of crashing.
    const QVariantList elements = qdbus_cast<QVariantList>(reply.arguments().value(0));
    for (const QVariant &element : elements)
        maps.append(qdbus_cast<QVariantMap>(element));
    return maps;
}

// Ids in reply order, so the comparisons also check the order the service returns.
QStringList sessionIds(const QDBusMessage &reply)
{
    QStringList ids;
    const QList<QVariantMap> maps = sessionMaps(reply);
    for (const QVariantMap &map : maps)
        ids.append(map.value(QStringLiteral("sessionId")).toString());
    return ids;
}

}

Q_DECLARE_METATYPE(Caller)

// The charging sessions service on a private bus, over a real store: callers
// from another connection (answered by delayed replies) and from this
// process's own connection (answered by the return value).
class TestChargingSessionsDBusInterface : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void getSessions_data();
    void getSessions();
    void refusedCall_data();
    void refusedCall();
    void sessionMapHasEverySessionField();
    void shortenedForms();
    void missingStoreComesBeforeTheRangeCheck_data();
    void missingStoreComesBeforeTheRangeCheck();
    void failedFetchesAnswerOnceWithAnError();
    void replyLargerThanTheBusTakesIsRefused();

private:
    QDBusMessage callGetSessions(Caller caller, const QVariantList &arguments);

    TrackingTestHost m_host;
    // An unconnected placeholder until initTestCase replaces it with the named connection.
    QDBusConnection m_remote = QDBusConnection(QString());
    std::unique_ptr<ChargingSessionsDBusInterface> m_interface;
};

void TestChargingSessionsDBusInterface::initTestCase()
{
    QCoreApplication::setOrganizationName(QStringLiteral("zenqo-test"));
    QString error;
    // The bus has to exist before the energy manager and any connection to it.
    QVERIFY2(m_host.startBus(&error), qPrintable(error));
    QVERIFY2(m_host.startEnergyManager(&error), qPrintable(error));
    // A second connection under its own name, so its calls pass through the bus daemon and are
    // answered with delayed replies instead of the local shortcut.
    m_remote = QDBusConnection::connectToBus(QDBusConnection::SystemBus, QStringLiteral("remote-caller"));
    QVERIFY2(m_remote.isConnected(), qPrintable(m_remote.lastError().message()));
}

void TestChargingSessionsDBusInterface::init()
{
    // Each function starts from a fresh host and manager holding only the fixture's sessions.
    m_host.reset();
    ChargingSessionsManager *manager = m_host.createManager();
    QVERIFY(SessionFixture::write(manager->database()));
    // The interface takes the manager as its store; the missing-store test builds one with nullptr
    // instead.
    m_interface = std::make_unique<ChargingSessionsDBusInterface>(manager);
}

void TestChargingSessionsDBusInterface::cleanup()
{
    // Dropping the interface after every function lets the next init create a new one on a new
    // manager.
    m_interface.reset();
}

void TestChargingSessionsDBusInterface::cleanupTestCase()
{
    // Matches the name given to connectToBus in initTestCase.
    QDBusConnection::disconnectFromBus(QStringLiteral("remote-caller"));
}

void TestChargingSessionsDBusInterface::getSessions_data()
{
    QTest::addColumn<Caller>("caller");
    QTest::addColumn<QVariantList>("arguments");
    QTest::addColumn<QStringList>("expectedSessionIds");

    const QString carA = idText(SessionFixture::carA);
    const QString carB = idText(SessionFixture::carB);
    // Each case is added twice, once per caller, with the same expected ids, so both reply paths
    // must agree.
    const auto rows = [](const char *name, const QVariantList &arguments, const QStringList &expected) {
        QTest::addRow("remote: %s", name) << CallerRemote << arguments << expected;
        QTest::addRow("local: %s", name) << CallerLocal << arguments << expected;
    };
    const auto at = SessionFixture::timestamp;

    // Without a car filter it is one query: the cars' sessions interleave.
    rows("every car, open range", getSessionsArguments({}), {"3", "2", "1"});
    // Per car the sessions come newest first: car A has 3 and 1, car B has 2.
    rows("one car", getSessionsArguments({carA}), {"3", "1"});
    rows("cars in the order given", getSessionsArguments({carB, carA}), {"2", "3", "1"});
    // The second car A adds nothing: 3, 1 from car A, then 2 from car B.
    rows("repeated car fetched once", getSessionsArguments({carA, carB, carA}), {"3", "1", "2"});
    rows("one car in two spellings", getSessionsArguments({carA, SessionFixture::carA.toString().toUpper()}), {"3", "1"});
    rows("car without sessions", getSessionsArguments({idText(SessionFixture::carC)}), {});
    // The range keeps sessions that touch it: a zero-length range at timestamp 2 still finds
    // session 1.
    rows("start equal to end", getSessionsArguments({}, at(2), at(2)), {"1"});
    // End 0 leaves the end open; session 2 ends exactly at timestamp 4 and is kept, so the bound
    // is inclusive.
    rows("open end", getSessionsArguments({}, at(4), 0), {"3", "2"});
    // An end of 0 is not "before" the start, so this is no range error; session 3 runs from 5 to 6
    // and overlaps 5.5.
    rows("start after end with end 0", getSessionsArguments({}, at(5.5), 0), {"3"});
    rows("open start", getSessionsArguments({}, 0, at(1.5)), {"1"});
    // Any start at or below zero counts as open, not as an invalid time.
    rows("negative start is open", getSessionsArguments({}, -1, at(1.5)), {"1"});
    rows("authorized user", getSessionsArguments({}, 0, 0, "alice"), {"3", "1"});
    rows("trigger user", getSessionsArguments({}, 0, 0, QString(), "carol"), {"3"});
    rows("tag hash", getSessionsArguments({}, 0, 0, QString(), QString(), "tag-a"), {"1"});
    // Filters are ANDed: car B's only session was authorized by bob, so nothing matches.
    rows("filters combine", getSessionsArguments({carB}, 0, 0, "alice"), {});
}

void TestChargingSessionsDBusInterface::getSessions()
{
    QFETCH(Caller, caller);
    QFETCH(QVariantList, arguments);
    QFETCH(QStringList, expectedSessionIds);

    const QDBusMessage reply = callGetSessions(caller, arguments);
    // Both callers must get a proper reply whose single argument is an array of variants.
    QCOMPARE(reply.type(), QDBusMessage::ReplyMessage);
    QCOMPARE(reply.signature(), QStringLiteral("av"));
    QCOMPARE(sessionIds(reply), expectedSessionIds);
}

void TestChargingSessionsDBusInterface::refusedCall_data()
{
    QTest::addColumn<Caller>("caller");
    QTest::addColumn<QVariantList>("arguments");
    QTest::addColumn<QString>("errorName");
    QTest::addColumn<QString>("errorMessage");
    QTest::addColumn<QString>("warning");

    // The D-Bus error names expected for refusals: Failed for the range, InvalidArgs for ids and
    // timestamps.
    const QString failed = QDBusError::errorString(QDBusError::Failed);
    const QString invalidArgs = QDBusError::errorString(QDBusError::InvalidArgs);
    const auto rows = [](const char *name, const QVariantList &arguments, const QString &errorName,
                         const QString &errorMessage, const QString &warning) {
        QTest::addRow("remote: %s", name) << CallerRemote << arguments << errorName << errorMessage << warning;
        QTest::addRow("local: %s", name) << CallerLocal << arguments << errorName << errorMessage << warning;
    };
    const auto at = SessionFixture::timestamp;
    const qint64 farFuture = std::numeric_limits<qint64>::max();

    // The warning carries the start and end as received, start first.
    rows("start after end", getSessionsArguments({}, at(2), at(1)), failed, "Invalid timerange",
         "Cannot handle GetSessions. Invalid timerange: 1700007200 1700003600");
    // Read as "no car filter", these would hand out every car's sessions.
    rows("car id that is no UUID", getSessionsArguments({"car-1"}), invalidArgs, "Invalid car thing ID: \"car-1\"",
         "Cannot handle GetSessions. Invalid car thing ID: \"car-1\"");
    rows("bad car id beside a good one", getSessionsArguments({idText(SessionFixture::carA), "car-1"}), invalidArgs,
         "Invalid car thing ID: \"car-1\"", "Cannot handle GetSessions. Invalid car thing ID: \"car-1\"");
    // An empty string is refused like any other bad id, not taken as "no filter".
    rows("empty car id", getSessionsArguments({""}), invalidArgs, "Invalid car thing ID: \"\"",
         "Cannot handle GetSessions. Invalid car thing ID: \"\"");
    rows("null UUID", getSessionsArguments({QUuid().toString()}), invalidArgs,
         "Invalid car thing ID: \"{00000000-0000-0000-0000-000000000000}\"",
         "Cannot handle GetSessions. Invalid car thing ID: \"{00000000-0000-0000-0000-000000000000}\"");
    // A megabyte echoed into the log and the reply would be the caller's to fill them with.
    const QString cutCarId = QString(76, QLatin1Char('x')) + QStringLiteral("...");
    // The id is cut to 76 characters with "..." appended in both the error message and the log
    // line.
    rows("megabyte car id cut short", getSessionsArguments({QString(1024 * 1024, QLatin1Char('x'))}), invalidArgs,
         QStringLiteral("Invalid car thing ID: \"%1\"").arg(cutCarId),
         QStringLiteral("Cannot handle GetSessions. Invalid car thing ID: \"%1\"").arg(cutCarId));
    // The largest qint64 is accepted as a number but turned away as a timestamp.
    rows("start beyond any date", getSessionsArguments({}, farFuture, 0), invalidArgs,
         QStringLiteral("Timestamp out of range: %1").arg(farFuture),
         QStringLiteral("Cannot handle GetSessions. Timestamp out of range: %1").arg(farFuture));
}

void TestChargingSessionsDBusInterface::refusedCall()
{
    QFETCH(Caller, caller);
    QFETCH(QVariantList, arguments);
    QFETCH(QString, errorName);
    QFETCH(QString, errorMessage);
    QFETCH(QString, warning);

    // QTest fails the function if this warning is not logged, so both callers must trigger the
    // same log line.
    QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
    const QDBusMessage reply = callGetSessions(caller, arguments);
    // A local caller sees no error: the handler's return value is an empty list.
    if (caller == CallerLocal) {
        QCOMPARE(reply.type(), QDBusMessage::ReplyMessage);
        QCOMPARE(sessionIds(reply), QStringList());
        return;
    }
    QCOMPARE(reply.type(), QDBusMessage::ErrorMessage);
    QCOMPARE(reply.errorName(), errorName);
    QCOMPARE(reply.errorMessage(), errorMessage);
}

void TestChargingSessionsDBusInterface::sessionMapHasEverySessionField()
{
    const QDBusMessage reply = callGetSessions(CallerRemote, getSessionsArguments({idText(SessionFixture::carB)}));
    const QList<QVariantMap> maps = sessionMaps(reply);
    // Car B has exactly one session, session 2.
    QCOMPARE(maps.count(), 1);

    const QVariantMap expected {
        {"sessionId", QStringLiteral("2")},
        {"chargerName", QStringLiteral("Garage wallbox")},
        {"chargerSerialNumber", QStringLiteral("WB-0042")},
        {"carName", QStringLiteral("Van")},
        {"startTimestamp", SessionFixture::timestamp(3)},
        {"endTimestamp", SessionFixture::timestamp(4)},
        {"sessionEnergy", 11.25},
        {"energyStart", 200.0},
        {"energyEnd", 211.25},
        {"authorizedUsername", QStringLiteral("bob")},
        {"authorizedDisplayName", QStringLiteral("Bob")},
        {"authorizedTagHash", QStringLiteral("tag-b")},
        {"triggerUsername", QString()},
        {"triggerDisplayName", QString()},
        {"triggerSourceName", QString()},
    };
    const QVariantMap map = maps.constFirst();
    // Key lists must match exactly, so an added or missing field fails here before the values are
    // compared.
    QCOMPARE(map.keys(), expected.keys());
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        // Types are compared too: the timestamps must have the type SessionFixture::timestamp
        // returns, and empty trigger fields must be null QStrings, not invalid variants.
        QCOMPARE(map.value(it.key()).metaType(), it.value().metaType());
        QCOMPARE(map.value(it.key()), it.value());
    }
}

void TestChargingSessionsDBusInterface::shortenedForms()
{
    const QString carA = idText(SessionFixture::carA);
    // One and three arguments: the service fills in the remaining filters itself.
    QCOMPARE(sessionIds(callGetSessions(CallerRemote, {QStringList{carA}})), QStringList({"3", "1"}));
    // From timestamp 4 with an open end, car A keeps only session 3.
    QCOMPARE(sessionIds(callGetSessions(CallerRemote, {QStringList{carA}, SessionFixture::timestamp(4), qint64(0)})),
             QStringList({"3"}));
}

void TestChargingSessionsDBusInterface::missingStoreComesBeforeTheRangeCheck_data()
{
    QTest::addColumn<Caller>("caller");
    QTest::newRow("remote") << CallerRemote;
    QTest::newRow("local") << CallerLocal;
}

void TestChargingSessionsDBusInterface::missingStoreComesBeforeTheRangeCheck()
{
    QFETCH(Caller, caller);
    // The interface built by init goes first, so only one instance exists at a time.
    m_interface.reset();
    m_interface = std::make_unique<ChargingSessionsDBusInterface>(nullptr);

    QTest::ignoreMessage(QtWarningMsg, "Cannot handle GetSessions. Database is not available.");
    // The call is wrong twice over, a bad car id and start 20 after end 10, yet the only warning
    // is about the missing database: the store check runs first.
    const QDBusMessage reply = callGetSessions(caller, getSessionsArguments({"car-1"}, 20, 10));
    // The local caller gets an empty list, without any error.
    if (caller == CallerLocal) {
        QCOMPARE(sessionIds(reply), QStringList());
        return;
    }
    QCOMPARE(reply.type(), QDBusMessage::ErrorMessage);
    QCOMPARE(reply.errorName(), QDBusError::errorString(QDBusError::Failed));
    QCOMPARE(reply.errorMessage(), QStringLiteral("Charging sessions database is not available"));
}

void TestChargingSessionsDBusInterface::failedFetchesAnswerOnceWithAnError()
{
    // A store whose path is a directory cannot open (a damaged file would be
    // moved aside and replaced); each of its reads fails.
    m_interface.reset();
    // The interface is dropped before the host reset, since it was built on the previous manager.
    m_host.reset();
    // A directory at the store's file path; the fixture is not written, so the manager starts on
    // this store.
    QVERIFY(QDir().mkpath(ZenqoSettings::storagePath() + QStringLiteral("/charging-sessions.sqlite")));
    m_interface = std::make_unique<ChargingSessionsDBusInterface>(m_host.createManager());

    BusMonitor monitor;
    QString error;
    // Started before the call, so every message sent to the remote caller is recorded.
    QVERIFY2(monitor.start(QDBusConnection::systemBus(), &error), qPrintable(error));

    // Two cars make two fetches, each of which fails.
    const QVariantList twoCars = getSessionsArguments({idText(SessionFixture::carA), idText(SessionFixture::carB)});
    const QDBusMessage reply = callGetSessions(CallerRemote, twoCars);
    QCOMPARE(reply.type(), QDBusMessage::ErrorMessage);
    QCOMPARE(reply.errorName(), QDBusError::errorString(QDBusError::Failed));
    QCOMPARE(reply.errorMessage(), QStringLiteral("Failed to fetch sessions from database"));

    // The second fetch fails after the answer has gone; it must not send another.
    QTest::qWait(100);
    // Messages addressed to the remote connection's unique name are the answers to its call.
    const QString toRemote = QStringLiteral("-> destination=%1 ").arg(m_remote.baseService());
    const QStringList answers = monitor.messagesSoFar().filter(toRemote);
    QCOMPARE(answers.count(), 1);
    // The single answer is the error, not a reply sent before or after it.
    QVERIFY2(answers.constFirst().startsWith(QLatin1String("error ")), qPrintable(answers.constFirst()));

    // A local caller still gets an empty list when the fetch fails.
    QCOMPARE(sessionIds(callGetSessions(CallerLocal, twoCars)), QStringList());
}

// A reply the bus daemon refuses would cost the process its bus connection:
// the service's name and the energy manager client, which shares it.
void TestChargingSessionsDBusInterface::replyLargerThanTheBusTakesIsRefused()
{
    // 8,000 of these sessions make about 20 MB, within the service's budget.
    const int imported = SessionFixture::largeStoreSessions;
    // Adds sessions straight into the host's store file and returns the start of the last one
    // written.
    const qint64 lastStart = SessionFixture::writeMany(m_host.database()->databaseName(), imported,
                                                       SessionFixture::largeTextLength);
    QVERIFY(lastStart > 0);
    // The fixture's three sessions come on top of the imported ones.
    const qint64 total = imported + 3;

    for (const Caller caller : {CallerRemote, CallerLocal}) {
        // Only the start of the warning is matched; what follows the count may vary.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(
                "^Cannot handle GetSessions. The reply would be larger than the bus takes: %1 sessions").arg(total)));
        const QDBusMessage refused = callGetSessions(caller, getSessionsArguments({}));
        if (caller == CallerLocal) {
            QCOMPARE(sessionIds(refused), QStringList());
            // Same warning, but a local caller gets an empty list and no error.
            continue;
        }
        QCOMPARE(refused.type(), QDBusMessage::ErrorMessage);
        QCOMPARE(refused.errorName(), QDBusError::errorString(QDBusError::Failed));
        QCOMPARE(refused.errorMessage(), ChargingSessionsDBusReplySize::tooManySessionsMessage(total));
        // The count can be read back from the error text, so a caller can learn how many sessions
        // it asked for.
        QCOMPARE(ChargingSessionsDBusReplySize::sessionCountOfMessage(refused.errorMessage()), total);
    }

    const QString serviceName = QLatin1String(ChargingSessionsDBusNames::serviceName);
    // After the refusal the service still owns its name, so its connection survived.
    QVERIFY(m_remote.interface()->isServiceRegistered(serviceName).value());
    // The last two sessions start in the same second.
    QCOMPARE(sessionMaps(callGetSessions(CallerRemote, getSessionsArguments({}, lastStart, 0))).count(), 2);

    // The largest replies the budget lets through reach the caller whole.
    const QDBusMessage large = callGetSessions(CallerRemote, getSessionsArguments({}, SessionFixture::timestamp(8000), 0));
    QCOMPARE(large.type(), QDBusMessage::ReplyMessage);
    // A start at timestamp 8000 leaves imported minus 8000 sessions, which go through in one
    // reply.
    QCOMPARE(sessionMaps(large).count(), imported - 8000);

    ChargingSessionsManager *manager = m_host.manager();
    // The client found as the manager's child is the one sharing the service's bus connection.
    auto *energyManagerClient = manager->findChild<EnergyManagerDbusClient *>();
    QVERIFY(energyManagerClient);
    QSignalSpy configurationAdded(energyManagerClient, &EnergyManagerDbusClient::chargingConfigurationAdded);
    const QString chargerId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    QVERIFY(TrackingTestHost::assignCar(chargerId, idText(SessionFixture::carA)));
    // A signal that arrives afterwards shows that connection still receives messages.
    QTRY_COMPARE(configurationAdded.count(), 1);
    QCOMPARE(configurationAdded.constFirst().constFirst().toMap().value(QStringLiteral("evChargerId")).toString(),
             chargerId);
}

// Returns an invalid QDBusMessage when a remote call does not finish in time, which fails the type
// comparisons of the callers.
QDBusMessage TestChargingSessionsDBusInterface::callGetSessions(Caller caller, const QVariantList &arguments)
{
    QDBusMessage call = QDBusMessage::createMethodCall(QLatin1String(ChargingSessionsDBusNames::serviceName),
                                                       QLatin1String(ChargingSessionsDBusNames::objectPath),
                                                       QLatin1String(ChargingSessionsDBusNames::interfaceName),
                                                       QStringLiteral("GetSessions"));
    // The arguments go out as given, so shorter argument lists reach the service unchanged.
    call.setArguments(arguments);
    // Qt hands a call to a service of the same connection straight to the object.
    if (caller == CallerLocal)
        return QDBusConnection::systemBus().call(call);

    const QDBusPendingCall pending = m_remote.asyncCall(call, replyTimeoutMs);
    // Spins the event loop while waiting, since the service answering lives in this thread; the
    // extra second lets the bus's own timeout error arrive first.
    if (!QTest::qWaitFor([&pending] { return pending.isFinished(); }, replyTimeoutMs + 1000))
        return QDBusMessage();
    return pending.reply();
}

QTEST_GUILESS_MAIN(TestChargingSessionsDBusInterface)

#include "testchargingsessionsdbusinterface.moc"
