#include "trackingtesthost.h"

#include <chargingsessionsdatabase.h>
#include <chargingsessionsmanager.h>
#include <zenqothingmanager.h>

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTest>

namespace {

const char missingSessionWarning[] =
        "Could not finish session due to plugged out event because there is no active session for this charger.";

// One row as the file holds it: "closed" or "open", its session energy and
// its last meter reading.
QString describe(const Session &session)
{
    return QStringLiteral("%1 %2 %3").arg(session.endTimestamp().toSecsSinceEpoch() > 0 ? QStringLiteral("closed")
                                                                                         : QStringLiteral("open"))
            .arg(session.sessionEnergy()).arg(session.energyEnd());
}

}

// Session tracking when the store answers late: the charger's events come
// while the store holds back every statement, and the rows must end as they
// would had the store answered each statement at once.
class TestSessionOrdering : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void eventOrders_data();
    void eventOrders();
    void authorizationOfUnconfirmedSessions();
    void energyUpdatesOfOneRowReplaceEachOther();
    void lockedFileDelaysStatements();

private:
    ChargingSessionsDatabase *database() const { return m_host.database(); }
    // Runs everything the store holds back, then holds it again.
    void confirm();
    // Every row, described. A session's end is written after a read of its
    // row, so a test waits for the rows it expects rather than for one read.
    QStringList describedRows() const;

    TrackingTestHost m_host;
};

void TestSessionOrdering::initTestCase()
{
    QCoreApplication::setOrganizationName(QStringLiteral("zenqo-test"));
    QString error;
    QVERIFY2(m_host.startBus(&error), qPrintable(error));
    QVERIFY2(m_host.startEnergyManager(&error), qPrintable(error));
}

void TestSessionOrdering::init()
{
    m_host.reset();
}

void TestSessionOrdering::confirm()
{
    database()->holdJobs(false);
    TrackingTestHost::allSessions(database());
    database()->holdJobs(true);
}

QStringList TestSessionOrdering::describedRows() const
{
    QStringList rows;
    const QList<Session> sessions = TrackingTestHost::allSessions(database());
    for (const Session &session : sessions)
        rows << describe(session) + QLatin1Char(' ') + session.authorizedUsername();
    return rows;
}

void TestSessionOrdering::eventOrders_data()
{
    // Events, in order: "plug" and "unplug" change "pluggedIn"; "replug" and
    // "unplug again" announce the state the charger already has (a charger
    // whose flag flaps); "meter N" and "energy N" are readings; "confirm" lets
    // the store answer everything asked so far. The store holds everything
    // back until the end otherwise.
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<QStringList>("expectedRows");
    QTest::addColumn<int>("missingSessionWarnings");

    QTest::newRow("plug-in and unplug before the row is confirmed")
            << QStringList{"plug", "meter 101", "unplug"}
            << QStringList{"closed 1 101"} << 0;
    QTest::newRow("plug-in, reading, unplug, plug-in before anything is confirmed")
            << QStringList{"plug", "meter 101", "unplug", "plug", "meter 103.5"}
            << QStringList{"closed 1 101", "open 0 103.5"} << 0;
    QTest::newRow("two whole sessions before anything is confirmed")
            << QStringList{"plug", "meter 101", "unplug", "plug", "meter 103.5", "unplug"}
            << QStringList{"closed 1 101", "closed 2.5 103.5"} << 0;
    QTest::newRow("second plug-in without an unplug, first one confirmed")
            << QStringList{"plug", "confirm", "meter 101", "replug", "meter 102", "unplug"}
            << QStringList{"closed 1 101", "closed 1 102"} << 0;
    QTest::newRow("second plug-in without an unplug, nothing confirmed")
            << QStringList{"plug", "meter 101", "replug", "meter 102", "unplug"}
            << QStringList{"closed 1 101", "closed 1 102"} << 0;
    QTest::newRow("readings while starting")
            << QStringList{"plug", "energy 0.5", "meter 100.75"}
            << QStringList{"open 0.5 100.75"} << 0;
    QTest::newRow("readings while starting, then unplugged")
            << QStringList{"plug", "energy 0.5", "meter 100.75", "confirm", "unplug"}
            << QStringList{"closed 0.75 100.75"} << 0;
    QTest::newRow("session energy only, unplugged before confirmation")
            << QStringList{"plug", "energy 0.25", "unplug"}
            << QStringList{"closed 0.25 100"} << 0;
    QTest::newRow("unplug while ending")
            << QStringList{"plug", "confirm", "meter 101", "unplug", "meter 102", "unplug again"}
            << QStringList{"closed 1 101"} << 1;
    QTest::newRow("unplug while idle")
            << QStringList{"unplug again", "plug", "meter 100.5", "unplug"}
            << QStringList{"closed 0.5 100.5"} << 1;
}

void TestSessionOrdering::eventOrders()
{
    QFETCH(QStringList, events);
    QFETCH(QStringList, expectedRows);
    QFETCH(int, missingSessionWarnings);

    Thing *charger = m_host.addEvCharger(QStringLiteral("Wallbox"), QStringLiteral("WB-1"));
    Thing *car = m_host.addCar(QStringLiteral("Family car"));
    QVERIFY(TrackingTestHost::assignCar(charger->id().toString(QUuid::WithoutBraces), car->id().toString(QUuid::WithoutBraces)));
    charger->setStateValue(QStringLiteral("totalEnergyConsumed"), 100.0);
    m_host.createManager();
    // Restart recovery's read goes first, as at every start.
    TrackingTestHost::allSessions(database());
    database()->holdJobs(true);

    if (missingSessionWarnings == 0)
        QTest::failOnWarning(QRegularExpression(QRegularExpression::escape(QLatin1String(missingSessionWarning))));
    for (int i = 0; i < missingSessionWarnings; ++i)
        QTest::ignoreMessage(QtWarningMsg, missingSessionWarning);

    const StateTypeId pluggedIn = charger->thingClass().stateTypes().findByName(QStringLiteral("pluggedIn")).id();
    for (const QString &event : qAsConst(events)) {
        const QString value = event.section(QLatin1Char(' '), -1);
        if (event == QLatin1String("plug") || event == QLatin1String("unplug")) {
            charger->setStateValue(pluggedIn, event == QLatin1String("plug"));
        } else if (event == QLatin1String("replug") || event == QLatin1String("unplug again")) {
            emit charger->stateValueChanged(pluggedIn, event == QLatin1String("replug"), QVariant(), QVariant(),
                                            QVariantList());
        } else if (event.startsWith(QLatin1String("meter "))) {
            charger->setStateValue(QStringLiteral("totalEnergyConsumed"), value.toDouble());
        } else if (event.startsWith(QLatin1String("energy "))) {
            charger->setStateValue(QStringLiteral("sessionEnergy"), value.toDouble());
        } else if (event == QLatin1String("confirm")) {
            confirm();
        } else {
            QFAIL(qPrintable(QStringLiteral("Unknown event %1").arg(event)));
        }
    }
    database()->holdJobs(false);

    QStringList expected;
    for (const QString &row : qAsConst(expectedRows))
        expected << row + QLatin1Char(' ');
    QTRY_COMPARE(describedRows(), expected);
    const QList<Session> sessions = TrackingTestHost::allSessions(database());
    for (const Session &session : sessions)
        QCOMPARE(session.carUuid(), car->id().toString(QUuid::WithoutBraces));
    qInfo("queue peak %d", database()->jobQueuePeak());
}

// An authorization belongs to the session that was open when it came, also
// when neither session's row is confirmed yet.
void TestSessionOrdering::authorizationOfUnconfirmedSessions()
{
    Thing *charger = m_host.addRfidEvCharger(QStringLiteral("Entrance"), QStringLiteral("RF-7"));
    m_host.createManager();
    TrackingTestHost::allSessions(database());
    database()->holdJobs(true);

    const auto authorize = [charger](const QString &username) {
        charger->setStateValue(QStringLiteral("authorizedDisplayName"), username.toUpper());
        charger->setStateValue(QStringLiteral("authorizedUsername"), username);
    };
    authorize(QStringLiteral("anna"));
    charger->setStateValue(QStringLiteral("pluggedIn"), true);
    authorize(QStringLiteral("ben"));
    charger->setStateValue(QStringLiteral("pluggedIn"), false);
    authorize(QStringLiteral("carl"));
    charger->setStateValue(QStringLiteral("pluggedIn"), true);
    authorize(QStringLiteral("dora"));
    database()->holdJobs(false);

    QTRY_COMPARE(describedRows(), (QStringList{"closed 0 0 ben", "open 0 0 dora"}));
    QCOMPARE(TrackingTestHost::allSessions(database()).at(0).authorizedDisplayName(), QStringLiteral("BEN"));
}

// While a backlog waits, the readings of a row take each other's place
// instead of growing the queue; the row ends as if each had been written.
void TestSessionOrdering::energyUpdatesOfOneRowReplaceEachOther()
{
    QList<Thing *> chargers;
    for (int i = 0; i < 3; ++i) {
        chargers << m_host.addEvCharger(QStringLiteral("Wallbox %1").arg(i), QStringLiteral("WB-%1").arg(i));
        chargers.last()->setStateValue(QStringLiteral("totalEnergyConsumed"), 100.0);
    }
    m_host.createManager();
    TrackingTestHost::allSessions(database());
    for (Thing *charger : qAsConst(chargers))
        charger->setStateValue(QStringLiteral("pluggedIn"), true);
    TrackingTestHost::allSessions(database());

    database()->holdJobs(true);
    const int readings = 200;
    for (int i = 1; i <= readings; ++i) {
        for (Thing *charger : qAsConst(chargers)) {
            charger->setStateValue(QStringLiteral("sessionEnergy"), i * 0.01);
            charger->setStateValue(QStringLiteral("totalEnergyConsumed"), 100.0 + i * 0.01);
        }
    }
    chargers.first()->setStateValue(QStringLiteral("pluggedIn"), false);
    chargers.first()->setStateValue(QStringLiteral("totalEnergyConsumed"), 150.0);
    const int peak = database()->jobQueuePeak();
    database()->holdJobs(false);

    qInfo("%d readings of %d chargers: queue peak %d", readings * 2, int(chargers.count()), peak);
    // Two updates a charger, the unplug's read; not one a reading.
    QVERIFY2(peak <= 10, qPrintable(QString::number(peak)));
    QTRY_COMPARE(describedRows(), (QStringList{"closed 2 102 ", "open 2 102 ", "open 2 102 "}));
}

// Another connection holds a read transaction on the file for longer than
// SQLite's busy timeout (5 s) while sessions start, update and end: the
// statements wait and go through afterwards, none is lost.
void TestSessionOrdering::lockedFileDelaysStatements()
{
    Thing *charger = m_host.addEvCharger(QStringLiteral("Wallbox"), QStringLiteral("WB-1"));
    charger->setStateValue(QStringLiteral("totalEnergyConsumed"), 100.0);
    m_host.createManager();
    TrackingTestHost::allSessions(database());
    charger->setStateValue(QStringLiteral("pluggedIn"), true);
    TrackingTestHost::allSessions(database());

    const QString connectionName = QStringLiteral("holder");
    {
        QSqlDatabase holder = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName);
        holder.setDatabaseName(database()->databaseName());
        QVERIFY2(holder.open(), qPrintable(holder.lastError().text()));
        QSqlQuery hold(holder);
        // A deferred transaction takes its shared lock with the first read
        // and keeps it until it ends.
        QVERIFY(hold.exec(QStringLiteral("BEGIN;")));
        QVERIFY(hold.exec(QStringLiteral("SELECT count(*) FROM chargingSessions;")) && hold.next());
        hold.finish();

        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(
            "^The sessions file is locked by another process: \"UPDATE chargingSessions SET lastUpdate = \\?, energyEnd = \\? "
            "WHERE id = \\?;\" waits since \"[0-9T:-]+\" with \\d+ statements behind it\\. \"database is locked\"$")));
        charger->setStateValue(QStringLiteral("totalEnergyConsumed"), 102.5);
        charger->setStateValue(QStringLiteral("pluggedIn"), false);
        charger->setStateValue(QStringLiteral("pluggedIn"), true);
        charger->setStateValue(QStringLiteral("totalEnergyConsumed"), 103.0);
        charger->setStateValue(QStringLiteral("pluggedIn"), false);
        QTest::qWait(7000);
        QVERIFY(hold.exec(QStringLiteral("COMMIT;")));
    }
    QSqlDatabase::removeDatabase(connectionName);

    QTRY_COMPARE(describedRows(), (QStringList{"closed 2.5 102.5 ", "closed 0.5 103 "}));
}

QTEST_GUILESS_MAIN(TestSessionOrdering)
#include "testsessionordering.moc"
