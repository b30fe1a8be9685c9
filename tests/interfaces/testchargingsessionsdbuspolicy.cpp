#include <chargingsessionsdbusnames.h>
#include <sessionsdatabasereader.h>
#include <stackprocesses.h>
#include <testsupportlogging.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QProcess>
#include <QSignalSpy>
#include <QScopeGuard>
#include <QTest>

#include <grp.h>

namespace {

enum Caller {
    CallerRoot,
    CallerGroupMember,
    CallerOutsider
};

enum Request {
    RequestGetSessions,
    RequestIntrospect,
    RequestOwnName
};

// nobody and nogroup on Debian; neither is in the policy group.
const char unprivilegedId[] = "65534";
const int callTimeoutMs = StackProcesses::callTimeoutMs;
const QString accessDenied = QStringLiteral("org.freedesktop.DBus.Error.AccessDenied");

QString runProgram(const QString &program, const QStringList &arguments, int *exitCode = nullptr)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    // The service answering the call lives in this thread: keep its events going.
    if (!process.waitForStarted()
            || !QTest::qWaitFor([&process] { return process.state() == QProcess::NotRunning; }, callTimeoutMs)) {
        process.kill();
        process.waitForFinished();
        return QStringLiteral("%1 did not run to its end: %2").arg(program, process.errorString());
    }
    if (exitCode)
        *exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return QString::fromLocal8Bit(process.readAll());
}

QStringList requestArguments(Request request)
{
    const QString destination = QStringLiteral("--dest=") + QLatin1String(ChargingSessionsDBusNames::serviceName);
    const QString objectPath = QLatin1String(ChargingSessionsDBusNames::objectPath);
    const QString interface = QLatin1String(ChargingSessionsDBusNames::interfaceName);
    const QStringList common {QStringLiteral("--system"), QStringLiteral("--print-reply")};
    switch (request) {
    case RequestGetSessions:
        return common + QStringList{destination, objectPath, interface + QStringLiteral(".GetSessions"),
                                    QStringLiteral("array:string:0b6f5a1e-3d2c-4e8f-9a7b-1c2d3e4f5a6b"),
                                    QStringLiteral("int64:0"), QStringLiteral("int64:0"), QStringLiteral("string:"),
                                    QStringLiteral("string:"), QStringLiteral("string:")};
    case RequestIntrospect:
        return common + QStringList{destination, objectPath, QStringLiteral("org.freedesktop.DBus.Introspectable.Introspect")};
    case RequestOwnName:
        return common + QStringList{QStringLiteral("--dest=org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                    QStringLiteral("org.freedesktop.DBus.RequestName"),
                                    QStringLiteral("string:") + QLatin1String(ChargingSessionsDBusNames::serviceName),
                                    QStringLiteral("uint32:4")};
    }
    return QStringList();
}

}

Q_DECLARE_METATYPE(Caller)
Q_DECLARE_METATYPE(Request)

// The installed system bus policies on a bus that otherwise keeps the rules
// of a real system bus, with the stack as run.sh starts it: zenqod owns the
// sessions service as root, and its one bus connection also hears the energy
// manager's signals. Root and the members of the policy group reach
// GetSessions, everybody else is refused, and a car assigned while zenqod
// runs still lands on the sessions. Callers run as other users through
// setpriv.
//
// The functions run in their declared order.
class TestChargingSessionsDBusPolicy : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void access_data();
    void access();
    void carAssignedWhileRunning_data();
    void carAssignedWhileRunning();
    void signalReachesTheOwnersConnection();

private:
    bool findPolicyGroup();
    bool canSwitchIds();
    QStringList callerPrefix(Caller caller) const;
    QVariantMap lastSession();

    StackProcesses m_stack;
    gid_t m_groupId = 0;
    QString m_groupProblem;
    QString m_switchProblem;
};

void TestChargingSessionsDBusPolicy::initTestCase()
{
    // The bus resolves the group when it reads its configuration: it has to
    // exist before the bus starts.
    findPolicyGroup();
    canSwitchIds();
    QVERIFY2(m_stack.start(), qPrintable(m_stack.errorString()));
    // The callers run as another user: they must reach the socket.
    QVERIFY2(m_stack.openBusToOtherUsers(), qPrintable(m_stack.errorString()));
    // Root owning the name is granted by the policy file alone.
    QVERIFY(QDBusConnection::systemBus().interface()->isServiceRegistered(
                QLatin1String(ChargingSessionsDBusNames::serviceName)).value());
    QVERIFY2(m_stack.addChargerAndCar(), qPrintable(m_stack.errorString()));
}

void TestChargingSessionsDBusPolicy::cleanupTestCase()
{
    QVERIFY2(m_stack.stop(), qPrintable(m_stack.errorString()));
}

void TestChargingSessionsDBusPolicy::access_data()
{
    QTest::addColumn<Caller>("caller");
    QTest::addColumn<Request>("request");
    // Part of the answer when the bus lets the request through; empty when it
    // must refuse it.
    QTest::addColumn<QString>("answer");

    const QString sessions = QStringLiteral("array [");
    const QString interfaceXml = QStringLiteral("<method name=\"GetSessions\">");
    const QString nameExists = QStringLiteral("uint32 3");

    QTest::newRow("root calls GetSessions") << CallerRoot << RequestGetSessions << sessions;
    QTest::newRow("root introspects") << CallerRoot << RequestIntrospect << interfaceXml;
    QTest::newRow("root may own the name") << CallerRoot << RequestOwnName << nameExists;
    QTest::newRow("group member calls GetSessions") << CallerGroupMember << RequestGetSessions << sessions;
    QTest::newRow("group member introspects") << CallerGroupMember << RequestIntrospect << interfaceXml;
    QTest::newRow("group member may not own the name") << CallerGroupMember << RequestOwnName << QString();
    QTest::newRow("outsider calls GetSessions") << CallerOutsider << RequestGetSessions << QString();
    QTest::newRow("outsider introspects") << CallerOutsider << RequestIntrospect << QString();
    QTest::newRow("outsider may not own the name") << CallerOutsider << RequestOwnName << QString();
}

void TestChargingSessionsDBusPolicy::access()
{
    QFETCH(Caller, caller);
    QFETCH(Request, request);
    QFETCH(QString, answer);

    if (caller != CallerRoot && !m_switchProblem.isEmpty())
        QSKIP(qPrintable(m_switchProblem));
    if (caller == CallerGroupMember && !m_groupProblem.isEmpty())
        QSKIP(qPrintable(m_groupProblem));

    const QStringList command = callerPrefix(caller) + QStringList{QStringLiteral("dbus-send")} + requestArguments(request);
    const QString output = runProgram(command.first(), command.mid(1));
    if (answer.isEmpty()) {
        QVERIFY2(output.contains(accessDenied), qPrintable(output));
    } else {
        QVERIFY2(!output.contains(accessDenied), qPrintable(output));
        QVERIFY2(output.contains(answer), qPrintable(output));
    }
}

void TestChargingSessionsDBusPolicy::carAssignedWhileRunning_data()
{
    // The car the charger has in the energy manager when the session starts;
    // the stack assigned "Family car" while zenqod ran.
    QTest::addColumn<QString>("carName");

    QTest::newRow("assignment made while zenqod runs") << QStringLiteral("Family car");
    QTest::newRow("assignment changed while zenqod runs") << QStringLiteral("Company car");
}

// The energy manager tells zenqod of an assignment only by a broadcast signal,
// which a policy that closes the service's name to everything keeps from it.
void TestChargingSessionsDBusPolicy::carAssignedWhileRunning()
{
    QFETCH(QString, carName);

    QString carId = m_stack.carId();
    if (carName != QLatin1String("Family car")) {
        carId = m_stack.addCar(carName);
        QVERIFY2(!carId.isEmpty() && m_stack.assignCar(carId), qPrintable(m_stack.errorString()));
    }
    const int sessionsBefore = lastSession().value(QStringLiteral("id")).toInt();
    QVERIFY2(m_stack.plugIn(true), qPrintable(m_stack.errorString()));
    QTRY_VERIFY_WITH_TIMEOUT(lastSession().value(QStringLiteral("id")).toInt() > sessionsBefore, callTimeoutMs);
    QVERIFY2(m_stack.plugIn(false), qPrintable(m_stack.errorString()));
    QTRY_VERIFY_WITH_TIMEOUT(lastSession().value(QStringLiteral("endTimestamp")).isValid(), callTimeoutMs);

    const QVariantMap session = lastSession();
    QCOMPARE(session.value(QStringLiteral("carUuid")).toString(), carId);
    QCOMPARE(session.value(QStringLiteral("carName")).toString(), carName);
}

// What the car rows show through zenqod, seen on the owner's connection
// itself: the signal of the energy manager, another process, arrives.
void TestChargingSessionsDBusPolicy::signalReachesTheOwnersConnection()
{
    QVERIFY2(m_stack.stopZenqod(), qPrintable(m_stack.errorString()));
    {
        QDBusConnection connection = QDBusConnection::systemBus();
        const QString serviceName = QLatin1String(ChargingSessionsDBusNames::serviceName);
        QVERIFY2(connection.registerService(serviceName), qPrintable(connection.lastError().message()));
        const auto releaseName = qScopeGuard([&connection, &serviceName] { connection.unregisterService(serviceName); });

        QDBusInterface energyManager(EnergyManagerProcess::serviceName(), EnergyManagerProcess::objectPath(),
                                     EnergyManagerProcess::interfaceName(), connection);
        energyManager.setTimeout(callTimeoutMs);
        QSignalSpy changed(&energyManager, SIGNAL(chargingConfigurationChanged(QVariantMap)));
        QVERIFY(changed.isValid());
        // Back from the car of the row before to the first one.
        const QVariantMap configuration{{QStringLiteral("evChargerId"), m_stack.chargerId()},
                                        {QStringLiteral("assignedCarId"), m_stack.carId()}};
        const QDBusMessage reply = energyManager.call(QStringLiteral("SetChargingConfiguration"), configuration);
        QVERIFY2(reply.type() == QDBusMessage::ReplyMessage, qPrintable(reply.errorMessage()));
        QTRY_COMPARE_WITH_TIMEOUT(changed.count(), 1, callTimeoutMs);
        QCOMPARE(changed.constFirst().constFirst().toMap().value(QStringLiteral("assignedCarId")).toString(),
                 m_stack.carId());
    }
    QVERIFY2(m_stack.startZenqod(), qPrintable(m_stack.errorString()));
}

QVariantMap TestChargingSessionsDBusPolicy::lastSession()
{
    SessionsDatabaseReader reader(m_stack.sessionsDatabasePath());
    QList<QVariantMap> rows;
    if (!reader.readSessions(&rows))
        qCWarning(dcTestSupport) << reader.errorString();
    return rows.isEmpty() ? QVariantMap() : rows.constLast();
}

bool TestChargingSessionsDBusPolicy::findPolicyGroup()
{
    const QByteArray name = ZENQO_DBUS_POLICY_GROUP;
    if (!getgrnam(name.constData())) {
        // Left in place afterwards: it is the group a deployment needs, and a
        // test running beside this one may rely on it.
        int exitCode = -1;
        const QString output = runProgram(QStringLiteral("groupadd"), {QStringLiteral("--system"), QString::fromLocal8Bit(name)},
                                          &exitCode);
        if (exitCode != 0 && !getgrnam(name.constData())) {
            m_groupProblem = QStringLiteral("The group %1 does not exist and cannot be created: %2")
                    .arg(QString::fromLocal8Bit(name), output);
            return false;
        }
    }
    m_groupId = getgrnam(name.constData())->gr_gid;
    return true;
}

bool TestChargingSessionsDBusPolicy::canSwitchIds()
{
    int exitCode = -1;
    const QString output = runProgram(QStringLiteral("setpriv"),
                                      callerPrefix(CallerOutsider).mid(1) + QStringList{QStringLiteral("true")}, &exitCode);
    if (exitCode == 0)
        return true;
    m_switchProblem = QStringLiteral("This machine does not let a test run a program as another user: %1").arg(output);
    return false;
}

QStringList TestChargingSessionsDBusPolicy::callerPrefix(Caller caller) const
{
    const QStringList switchIds {QStringLiteral("setpriv"), QStringLiteral("--reuid=") + QLatin1String(unprivilegedId),
                                 QStringLiteral("--regid=") + QLatin1String(unprivilegedId)};
    switch (caller) {
    case CallerRoot:
        return QStringList();
    case CallerGroupMember:
        return switchIds + QStringList{QStringLiteral("--groups=%1").arg(m_groupId)};
    case CallerOutsider:
        return switchIds + QStringList{QStringLiteral("--clear-groups")};
    }
    return QStringList();
}

QTEST_GUILESS_MAIN(TestChargingSessionsDBusPolicy)

#include "testchargingsessionsdbuspolicy.moc"
