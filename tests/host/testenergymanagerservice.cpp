/*
 * Exercises the energy manager service over a private system bus. initTestCase starts the bus,
 * then one service process that all test functions share, and subscribes a BusSignalRecorder to
 * the six signals of the interface; init() empties the recorder, so each test counts signals from
 * zero. Tests call methods by name with blocking calls, check reply types and error names, and
 * compare recorded signals in arrival order. Tests that add entries remove them again, since the
 * service and its state file carry over to the next test. programRefusesBadStart runs the binary
 * directly with bad input, and unwritableStateFileChangesNothing builds EnergyManagerService
 * inside this process.
 */
#include "energymanageradaptor.h"
#include "energymanagerprocess.h"
#include "energymanagerservice.h"
#include "privatesystembus.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

const QString invalidArgsError = QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs");
const QString unknownChargerError = QStringLiteral("io.zenqo.energymanager.Error.UnknownCharger");
const QString failedError = QStringLiteral("org.freedesktop.DBus.Error.Failed");

// A list reply as the plugin's client sees it, with nested values unwrapped so
// it compares with what was set.
QList<QVariantMap> entriesOf(const QDBusMessage &reply)
{
    QList<QVariantMap> entries;
    // Demarshals the aa{sv} reply argument into one map per entry.
    reply.arguments().value(0).value<QDBusArgument>() >> entries;
    for (QVariantMap &entry : entries)
        entry = EnergyManagerAdaptor::plainValue(entry).toMap();
    return entries;
}

// evChargerId is inserted last, so it replaces any id already in values.
QVariantMap entry(const QString &evChargerId, const QVariantMap &values = QVariantMap())
{
    QVariantMap map = values;
    map.insert(QStringLiteral("evChargerId"), evChargerId);
    return map;
}

}

// Records every signal of the energy manager interface that arrives over the bus.
class BusSignalRecorder : public QObject
{
    Q_OBJECT
public:
    struct Record {
        QString name;
        QVariant argument;
    };
    // Kept in arrival order; init() clears it before each test.
    QList<Record> records;

public slots:
    void onSignal(const QDBusMessage &message)
    {
        // Each watched signature has exactly one argument, which value(0) takes.
        QVariant argument = message.arguments().value(0);
        records.append({message.member(), EnergyManagerAdaptor::plainValue(argument)});
    }
};

class TestEnergyManagerService : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void setAndRemoveEntries_data();
    void setAndRemoveEntries();
    void refusesEntryWithoutChargerId_data();
    void refusesEntryWithoutChargerId();
    void keepsEntriesAcrossRestart();
    void failureSwitch();
    void programRefusesBadStart_data();
    void programRefusesBadStart();
    void unwritableStateFileChangesNothing();

private:
    QDBusMessage call(const QString &method, const QVariant &argument = QVariant());
    bool waitForRecords(int count);

    // Members are destroyed in reverse order, so the recorder and the service process go before
    // the bus they use.
    PrivateSystemBus m_bus;
    std::unique_ptr<EnergyManagerProcess> m_energyManager;
    BusSignalRecorder m_recorder;
};

void TestEnergyManagerService::initTestCase()
{
    // The bus must come first, because Qt reads its address on the first use of the system bus.
    QVERIFY2(m_bus.start(), qPrintable(m_bus.errorString()));
    m_energyManager = std::make_unique<EnergyManagerProcess>();
    QVERIFY2(m_energyManager->start(), qPrintable(m_energyManager->errorString()));

    // The signatures are the ones the plugin's client connects to.
    const QList<QPair<QString, QString>> signalsToWatch = {
        {QStringLiteral("chargingConfigurationAdded"), QStringLiteral("a{sv}")},
        {QStringLiteral("chargingConfigurationRemoved"), QStringLiteral("s")},
        {QStringLiteral("chargingConfigurationChanged"), QStringLiteral("a{sv}")},
        {QStringLiteral("chargingStateAdded"), QStringLiteral("a{sv}")},
        {QStringLiteral("chargingStateRemoved"), QStringLiteral("s")},
        {QStringLiteral("chargingStateChanged"), QStringLiteral("a{sv}")},
    };
    // With a signature given, Qt hands only messages of that signature to onSignal.
    for (const auto &signal : signalsToWatch) {
        QVERIFY(QDBusConnection::systemBus().connect(EnergyManagerProcess::serviceName(), EnergyManagerProcess::objectPath(),
                                                     EnergyManagerProcess::interfaceName(), signal.first, signal.second,
                                                     &m_recorder, SLOT(onSignal(QDBusMessage))));
    }
}

void TestEnergyManagerService::cleanupTestCase()
{
    // m_energyManager is null when the bus failed to start, since QVERIFY returned before it was
    // made.
    if (m_energyManager)
        QVERIFY2(m_energyManager->stop(), qPrintable(m_energyManager->errorString()));
    m_energyManager.reset();
}

void TestEnergyManagerService::init()
{
    m_recorder.records.clear();
}

QDBusMessage TestEnergyManagerService::call(const QString &method, const QVariant &argument)
{
    QDBusMessage message = QDBusMessage::createMethodCall(EnergyManagerProcess::serviceName(), EnergyManagerProcess::objectPath(),
                                                          EnergyManagerProcess::interfaceName(), method);
    // An invalid argument means a call with no arguments, which is what the list methods take.
    if (argument.isValid())
        message << argument;
    // Blocks for up to 10 seconds. A failed call comes back as an ErrorMessage, which is why the
    // tests check type() and errorName().
    return QDBusConnection::systemBus().call(message, QDBus::Block, 10000);
}

bool TestEnergyManagerService::waitForRecords(int count)
{
    // Waits up to 5 seconds for at least count records, then requires exactly count:
    // waitForRecords(3) fails when a fourth signal has also arrived.
    return QTest::qWaitFor([&]() { return m_recorder.records.count() >= count; }, 5000)
            && m_recorder.records.count() == count;
}

void TestEnergyManagerService::setAndRemoveEntries_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("otherListMethod");
    QTest::newRow("charging configuration") << QStringLiteral("ChargingConfiguration") << QStringLiteral("chargingStates");
    QTest::newRow("charging state") << QStringLiteral("ChargingState") << QStringLiteral("chargingConfigurations");
}

void TestEnergyManagerService::setAndRemoveEntries()
{
    QFETCH(QString, kind);
    QFETCH(QString, otherListMethod);
    // "Charging" has 8 characters, so for "ChargingConfiguration" this gives
    // "chargingConfigurations", and the prefix below gives "chargingConfiguration".
    const QString listMethod = QLatin1String("charging") + kind.mid(8) + QLatin1Char('s');
    const QString signalPrefix = QLatin1String("charging") + kind.mid(8);

    // One id has braces and one does not, since ids are kept exactly as written.
    const QString chargerA = QStringLiteral("{6b1f0c7e-3f5c-4a8e-9d35-1d1c0e4c2a10}");
    const QString chargerB = QStringLiteral("6b1f0c7e-3f5c-4a8e-9d35-1d1c0e4c2a11");
    const QVariantMap first = entry(chargerA, {{QStringLiteral("assignedCarId"), QStringLiteral("{00000000-0000-0000-0000-0000000000c1}")},
                                               {QStringLiteral("chargingEnabled"), true}});
    const QVariantMap second = entry(chargerB, {{QStringLiteral("assignedCarId"), QString()}});
    const QVariantMap firstChanged = entry(chargerA, {{QStringLiteral("assignedCarId"), QStringLiteral("{00000000-0000-0000-0000-0000000000c2}")},
                                                      {QStringLiteral("targetPercentage"), 80.5}});

    QCOMPARE(call(QLatin1String("Set") + kind, first).type(), QDBusMessage::ReplyMessage);
    QCOMPARE(call(QLatin1String("Set") + kind, second).type(), QDBusMessage::ReplyMessage);
    // Setting an id that already exists must emit Changed rather than Added, as checked below.
    QCOMPARE(call(QLatin1String("Set") + kind, firstChanged).type(), QDBusMessage::ReplyMessage);

    const QDBusMessage listReply = call(listMethod);
    QCOMPARE(listReply.type(), QDBusMessage::ReplyMessage);
    QCOMPARE(listReply.signature(), QStringLiteral("aa{sv}"));
    // Replaced in place: the changed entry keeps its position.
    QCOMPARE(entriesOf(listReply), (QList<QVariantMap>{firstChanged, second}));
    // Entries of one kind never appear in the other list.
    QCOMPARE(entriesOf(call(otherListMethod)), QList<QVariantMap>());

    // Exactly three: an Added for each new charger and a Changed for the third call.
    QVERIFY(waitForRecords(3));
    QCOMPARE(m_recorder.records.at(0).name, signalPrefix + QLatin1String("Added"));
    QCOMPARE(m_recorder.records.at(0).argument.toMap(), first);
    QCOMPARE(m_recorder.records.at(1).name, signalPrefix + QLatin1String("Added"));
    QCOMPARE(m_recorder.records.at(1).argument.toMap(), second);
    QCOMPARE(m_recorder.records.at(2).name, signalPrefix + QLatin1String("Changed"));
    QCOMPARE(m_recorder.records.at(2).argument.toMap(), firstChanged);

    QCOMPARE(call(QLatin1String("Remove") + kind, chargerA).type(), QDBusMessage::ReplyMessage);
    const QDBusMessage unknown = call(QLatin1String("Remove") + kind, chargerA);
    QCOMPARE(unknown.type(), QDBusMessage::ErrorMessage);
    QCOMPARE(unknown.errorName(), unknownChargerError);
    // Ids are compared as written: the same charger without braces is another key.
    QCOMPARE(call(QLatin1String("Remove") + kind, chargerA.mid(1, 36)).errorName(), unknownChargerError);
    // Neither failed removal touched the remaining entry.
    QCOMPARE(entriesOf(call(listMethod)), QList<QVariantMap>{second});

    QCOMPARE(call(QLatin1String("Remove") + kind, chargerB).type(), QDBusMessage::ReplyMessage);
    // Exactly five, so the two refused removals emitted nothing.
    QVERIFY(waitForRecords(5));
    QCOMPARE(m_recorder.records.at(3).name, signalPrefix + QLatin1String("Removed"));
    QCOMPARE(m_recorder.records.at(3).argument.toString(), chargerA);
    QCOMPARE(m_recorder.records.at(4).name, signalPrefix + QLatin1String("Removed"));
    QCOMPARE(m_recorder.records.at(4).argument.toString(), chargerB);
    QCOMPARE(entriesOf(call(listMethod)), QList<QVariantMap>());
}

void TestEnergyManagerService::refusesEntryWithoutChargerId_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QVariantMap>("map");
    const QVariantMap car = {{QStringLiteral("assignedCarId"), QStringLiteral("{00000000-0000-0000-0000-0000000000c1}")}};
    QVariantMap emptyId = car;
    // An id that is present but empty, and one that is not a string, must be refused just like a
    // missing one.
    emptyId.insert(QStringLiteral("evChargerId"), QString());
    QVariantMap numericId = car;
    numericId.insert(QStringLiteral("evChargerId"), 42);
    QTest::newRow("configuration without id") << QStringLiteral("SetChargingConfiguration") << car;
    QTest::newRow("configuration with empty id") << QStringLiteral("SetChargingConfiguration") << emptyId;
    QTest::newRow("configuration with numeric id") << QStringLiteral("SetChargingConfiguration") << numericId;
    QTest::newRow("state without id") << QStringLiteral("SetChargingState") << car;
    QTest::newRow("state with empty id") << QStringLiteral("SetChargingState") << emptyId;
}

void TestEnergyManagerService::refusesEntryWithoutChargerId()
{
    QFETCH(QString, method);
    QFETCH(QVariantMap, map);

    const QDBusMessage reply = call(method, map);
    QCOMPARE(reply.type(), QDBusMessage::ErrorMessage);
    QCOMPARE(reply.errorName(), invalidArgsError);
    // A refused call leaves both lists empty.
    QCOMPARE(entriesOf(call(QStringLiteral("chargingConfigurations"))), QList<QVariantMap>());
    QCOMPARE(entriesOf(call(QStringLiteral("chargingStates"))), QList<QVariantMap>());

    // Signals of one sender arrive in order: this one would follow any stray one.
    const QString marker = QStringLiteral("marker");
    QCOMPARE(call(QStringLiteral("SetChargingState"), entry(marker)).type(), QDBusMessage::ReplyMessage);
    QCOMPARE(call(QStringLiteral("RemoveChargingState"), marker).type(), QDBusMessage::ReplyMessage);
    // Exactly the marker's two signals; a refused call that had emitted anything would show up
    // before them.
    QVERIFY(waitForRecords(2));
    QCOMPARE(m_recorder.records.at(0).name, QStringLiteral("chargingStateAdded"));
}

void TestEnergyManagerService::keepsEntriesAcrossRestart()
{
    // A nested map and a string list check that structure survives the state file and the bus.
    const QVariantMap nested = {{QStringLiteral("minimum"), 6.5}, {QStringLiteral("phases"), QStringLiteral("auto")}};
    const QVariantMap configuration = entry(QStringLiteral("{a2c4e6f8-0000-4000-8000-000000000001}"),
                                            {{QStringLiteral("assignedCarId"), QStringLiteral("{00000000-0000-0000-0000-0000000000c3}")},
                                             {QStringLiteral("limits"), nested},
                                             {QStringLiteral("tags"), QStringList{QStringLiteral("garage"), QStringLiteral("left")}},
                                             {QStringLiteral("optimizationEnabled"), false}});
    const QVariantMap state = entry(QStringLiteral("{a2c4e6f8-0000-4000-8000-000000000001}"),
                                    {{QStringLiteral("maxChargingCurrent"), 16.25}});
    QCOMPARE(call(QStringLiteral("SetChargingConfiguration"), configuration).type(), QDBusMessage::ReplyMessage);
    QCOMPARE(call(QStringLiteral("SetChargingState"), state).type(), QDBusMessage::ReplyMessage);
    const QList<QVariantMap> configurationsBefore = entriesOf(call(QStringLiteral("chargingConfigurations")));
    const QList<QVariantMap> statesBefore = entriesOf(call(QStringLiteral("chargingStates")));
    // The nested values must come back as a map and a list, not as wrapped bus arguments.
    QCOMPARE(configurationsBefore.value(0).value(QStringLiteral("limits")).toMap(), nested);
    QCOMPARE(configurationsBefore.value(0).value(QStringLiteral("tags")).toStringList(),
             (QStringList{QStringLiteral("garage"), QStringLiteral("left")}));

    QVERIFY2(m_energyManager->stop(), qPrintable(m_energyManager->errorString()));
    // With the name gone, a call to it fails.
    QVERIFY(call(QStringLiteral("chargingConfigurations")).type() == QDBusMessage::ErrorMessage);
    QFile stateFile(m_energyManager->stateFilePath());
    QVERIFY(stateFile.open(QIODevice::ReadOnly));
    // The stopped service has left its state in the file as a JSON object.
    QVERIFY(QJsonDocument::fromJson(stateFile.readAll()).isObject());

    QVERIFY2(m_energyManager->start(), qPrintable(m_energyManager->errorString()));
    // The restarted service reads the same file and lists the same entries in the same order.
    QCOMPARE(entriesOf(call(QStringLiteral("chargingConfigurations"))), configurationsBefore);
    QCOMPARE(entriesOf(call(QStringLiteral("chargingStates"))), statesBefore);

    // Removed again, so the shared service starts the next test empty.
    QCOMPARE(call(QStringLiteral("RemoveChargingConfiguration"), configuration.value(QStringLiteral("evChargerId"))).type(),
             QDBusMessage::ReplyMessage);
    QCOMPARE(call(QStringLiteral("RemoveChargingState"), state.value(QStringLiteral("evChargerId"))).type(),
             QDBusMessage::ReplyMessage);
}

void TestEnergyManagerService::failureSwitch()
{
    const QVariantMap configuration = entry(QStringLiteral("{a2c4e6f8-0000-4000-8000-000000000002}"));
    QCOMPARE(call(QStringLiteral("SetChargingConfiguration"), configuration).type(), QDBusMessage::ReplyMessage);

    // The switch fails only chargingStates; the configuration list still answers.
    QCOMPARE(call(QStringLiteral("SetFailChargingStates"), true).type(), QDBusMessage::ReplyMessage);
    const QDBusMessage failed = call(QStringLiteral("chargingStates"));
    QCOMPARE(failed.type(), QDBusMessage::ErrorMessage);
    QCOMPARE(failed.errorName(), failedError);
    QVERIFY(!failed.errorMessage().isEmpty());
    QCOMPARE(entriesOf(call(QStringLiteral("chargingConfigurations"))), QList<QVariantMap>{configuration});
    // Switching it off brings back normal replies.
    QCOMPARE(call(QStringLiteral("SetFailChargingStates"), false).type(), QDBusMessage::ReplyMessage);
    QCOMPARE(call(QStringLiteral("chargingStates")).type(), QDBusMessage::ReplyMessage);

    // The program option switches it on from the start.
    QVERIFY2(m_energyManager->stop(), qPrintable(m_energyManager->errorString()));
    // A restart with the option fails chargingStates at once, while the configurations, kept in
    // the state file, are still listed.
    QVERIFY2(m_energyManager->start({QStringLiteral("--fail-charging-states")}), qPrintable(m_energyManager->errorString()));
    QCOMPARE(call(QStringLiteral("chargingStates")).errorName(), failedError);
    QCOMPARE(entriesOf(call(QStringLiteral("chargingConfigurations"))), QList<QVariantMap>{configuration});
    // Switched off, since this process serves the tests that follow.
    QCOMPARE(call(QStringLiteral("SetFailChargingStates"), false).type(), QDBusMessage::ReplyMessage);
    QCOMPARE(call(QStringLiteral("chargingStates")).type(), QDBusMessage::ReplyMessage);

    QCOMPARE(call(QStringLiteral("RemoveChargingConfiguration"), configuration.value(QStringLiteral("evChargerId"))).type(),
             QDBusMessage::ReplyMessage);
}

void TestEnergyManagerService::programRefusesBadStart_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("stateFileContent");
    QTest::addColumn<QString>("message");
    QTest::newRow("unknown option") << QStringList{QStringLiteral("--colour")} << QByteArray() << QStringLiteral("Unknown option");
    // Each row's message is a substring that the program's stderr must contain.
    QTest::newRow("no state file option") << QStringList() << QByteArray() << QStringLiteral("--state-file");
    QTest::newRow("extra argument") << QStringList{QStringLiteral("STATE"), QStringLiteral("extra")} << QByteArray()
                                    << QStringLiteral("Unexpected argument");
    // A truncated JSON text. It must survive unchanged, which the end of the test checks.
    QTest::newRow("state file not JSON") << QStringList{QStringLiteral("STATE")} << QByteArray("{\"chargingConfigurations\": [")
                                         << QStringLiteral("not a JSON object");
    QTest::newRow("state entry without id") << QStringList{QStringLiteral("STATE")}
                                            << QByteArray("{\"chargingStates\": [{\"assignedCarId\": \"x\"}]}")
                                            << QStringLiteral("evChargerId");
    // The test's own energy manager holds the name.
    QTest::newRow("name taken") << QStringList{QStringLiteral("STATE")} << QByteArray() << QStringLiteral("owned by another");
}

void TestEnergyManagerService::programRefusesBadStart()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, stateFileContent);
    QFETCH(QString, message);

    QTemporaryDir directory;
    const QString stateFilePath = directory.filePath(QStringLiteral("state.json"));
    // Empty content means no state file is created at all.
    if (!stateFileContent.isEmpty()) {
        QFile file(stateFilePath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(stateFileContent);
    }
    // STATE is a placeholder: {"STATE", "extra"} becomes {"--state-file", path, "extra"}.
    const int stateIndex = arguments.indexOf(QStringLiteral("STATE"));
    if (stateIndex >= 0) {
        arguments.replace(stateIndex, stateFilePath);
        arguments.insert(stateIndex, QStringLiteral("--state-file"));
    }

    QProcess program;
    // Started directly, without EnergyManagerProcess, because each start is meant to fail.
    program.start(EnergyManagerProcess::binaryPath(), arguments);
    QVERIFY(program.waitForFinished(15000));
    // A normal exit with a non-zero code means the program refused to start rather than crashed.
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QVERIFY(program.exitCode() != 0);
    const QString errorOutput = QString::fromLocal8Bit(program.readAllStandardError());
    QVERIFY2(errorOutput.contains(message), qPrintable(errorOutput));

    // A refused start must not rewrite the state file it was given.
    if (!stateFileContent.isEmpty()) {
        QFile file(stateFilePath);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), stateFileContent);
    }
}

void TestEnergyManagerService::unwritableStateFileChangesNothing()
{
    QTemporaryDir directory;
    // The service runs in this process, and its state file lies in a directory that does not
    // exist, so saving must fail.
    EnergyManagerService service(directory.filePath(QStringLiteral("missing-directory/state.json")));
    QString errorMessage;
    // Loading succeeds even though the file is missing.
    QVERIFY(service.load(&errorMessage));
    QSignalSpy addedSpy(&service, &EnergyManagerService::chargingConfigurationAdded);

    QCOMPARE(service.setChargingConfiguration(entry(QStringLiteral("charger"))),
             EnergyManagerService::EnergyManagerErrorStateFileNotWritten);
    // When saving fails, the entry is not kept and no Added signal goes out.
    QCOMPARE(service.chargingConfigurations(), QList<QVariantMap>());
    QCOMPARE(addedSpy.count(), 0);
}

// A QCoreApplication without a GUI provides the event loop that the bus signals and the waits
// need.
QTEST_GUILESS_MAIN(TestEnergyManagerService)
#include "testenergymanagerservice.moc"
