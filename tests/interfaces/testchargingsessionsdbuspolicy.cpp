#include <chargingsessionsdbusinterface.h>
#include <chargingsessionsdbusnames.h>
#include <privatesystembus.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>
#include <QTest>

#include <grp.h>

#include <memory>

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
const int callTimeoutMs = 30000;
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

// The installed system bus policy of the sessions service, loaded into a bus
// that otherwise keeps the defaults of a real system bus: root and the members
// of the policy group reach GetSessions, everybody else is refused. Callers run
// as other users through setpriv.
class TestChargingSessionsDBusPolicy : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void access_data();
    void access();

private:
    bool findPolicyGroup();
    bool canSwitchIds();
    QStringList callerPrefix(Caller caller) const;

    PrivateSystemBus m_bus{QStringLiteral(ZENQO_POLICY_BUS_CONFIG_TEMPLATE)};
    std::unique_ptr<ChargingSessionsDBusInterface> m_interface;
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
    QVERIFY2(m_bus.start(), qPrintable(m_bus.errorString()));
    // The callers run as another user: they must reach the socket.
    QVERIFY(m_bus.openToOtherUsers());

    // Root owning the name is granted by the policy file alone.
    m_interface = std::make_unique<ChargingSessionsDBusInterface>(nullptr);
    QVERIFY(QDBusConnection::systemBus().interface()->isServiceRegistered(
                QLatin1String(ChargingSessionsDBusNames::serviceName)).value());
}

void TestChargingSessionsDBusPolicy::cleanupTestCase()
{
    m_interface.reset();
}

void TestChargingSessionsDBusPolicy::access_data()
{
    QTest::addColumn<Caller>("caller");
    QTest::addColumn<Request>("request");
    // Part of the answer when the bus lets the request through; empty when it
    // must refuse it.
    QTest::addColumn<QString>("answer");

    const QString serviceError = QStringLiteral("Charging sessions database is not available");
    const QString interfaceXml = QStringLiteral("<method name=\"GetSessions\">");
    const QString nameExists = QStringLiteral("uint32 3");

    QTest::newRow("root calls GetSessions") << CallerRoot << RequestGetSessions << serviceError;
    QTest::newRow("root introspects") << CallerRoot << RequestIntrospect << interfaceXml;
    QTest::newRow("root may own the name") << CallerRoot << RequestOwnName << nameExists;
    QTest::newRow("group member calls GetSessions") << CallerGroupMember << RequestGetSessions << serviceError;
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
