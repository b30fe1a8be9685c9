/*
 * Checks that ChargingSessionsDBusSessionMap turns a Session into a QVariantMap and back without
 * losing the fields it carries. Each row feeds the same SessionValues to session(), which fills a
 * Session, and to map(), which writes the expected map by hand. roundTrip compares the written
 * map's keys, values and value types with the expected one. It then reads the map back and checks
 * that the result maps to the same map again, while fields the map leaves out stay empty.
 */
#include <chargingsessionsdbussessionmap.h>

#include <QTest>

namespace {

// One row's inputs: text prefixes every string field, start and end are seconds since the epoch,
// and the two energies are meter readings whose difference becomes the session energy.
struct SessionValues
{
    QString text;
    qint64 start;
    qint64 end;
    double energyStart;
    double energyEnd;
};

// Every carried field gets a value of its own, so a key read into the wrong
// field shows.
Session session(const SessionValues &values)
{
    Session session;
    session.setSessionId(values.text + QStringLiteral("id"));
    session.setChargerUuid(QStringLiteral("{00000000-0000-0000-0000-000000000001}"));
    session.setChargerName(values.text + QStringLiteral("charger"));
    session.setChargerSerialNumber(values.text + QStringLiteral("serial"));
    session.setCarUuid(QStringLiteral("{00000000-0000-0000-0000-000000000002}"));
    session.setCarName(values.text + QStringLiteral("car"));
    session.setStartTimestamp(QDateTime::fromSecsSinceEpoch(values.start));
    session.setEndTimestamp(QDateTime::fromSecsSinceEpoch(values.end));
    session.setLastUpdate(QDateTime::fromSecsSinceEpoch(values.end));
    // Derived as end minus start. For "plain" that is 112.75 − 100.5 = 12.25, and for "meter that
    // ran back" 12.4996 − 12.5 gives a small negative energy. map() uses the same expression, so
    // both sides hold the same double.
    session.setSessionEnergy(values.energyEnd - values.energyStart);
    session.setEnergyStart(values.energyStart);
    session.setEnergyEnd(values.energyEnd);
    session.setAuthorizedUsername(values.text + QStringLiteral("user"));
    session.setAuthorizedDisplayName(values.text + QStringLiteral("display"));
    session.setAuthorizedTagHash(values.text + QStringLiteral("tag"));
    session.setTriggerUsername(values.text + QStringLiteral("trigger user"));
    session.setTriggerDisplayName(values.text + QStringLiteral("trigger display"));
    session.setTriggerSourceName(values.text + QStringLiteral("source"));
    return session;
}

QVariantMap map(const SessionValues &values)
{
    // Timestamps go in as plain qint64 seconds and energies as doubles, so these are the value
    // types that the type loop in roundTrip holds the written map to.
    return {
        {QStringLiteral("sessionId"), values.text + QStringLiteral("id")},
        {QStringLiteral("chargerName"), values.text + QStringLiteral("charger")},
        {QStringLiteral("chargerSerialNumber"), values.text + QStringLiteral("serial")},
        {QStringLiteral("carName"), values.text + QStringLiteral("car")},
        {QStringLiteral("startTimestamp"), values.start},
        {QStringLiteral("endTimestamp"), values.end},
        {QStringLiteral("sessionEnergy"), values.energyEnd - values.energyStart},
        {QStringLiteral("energyStart"), values.energyStart},
        {QStringLiteral("energyEnd"), values.energyEnd},
        {QStringLiteral("authorizedUsername"), values.text + QStringLiteral("user")},
        {QStringLiteral("authorizedDisplayName"), values.text + QStringLiteral("display")},
        {QStringLiteral("authorizedTagHash"), values.text + QStringLiteral("tag")},
        {QStringLiteral("triggerUsername"), values.text + QStringLiteral("trigger user")},
        {QStringLiteral("triggerDisplayName"), values.text + QStringLiteral("trigger display")},
        {QStringLiteral("triggerSourceName"), values.text + QStringLiteral("source")},
    };
}

}

class TestChargingSessionsDBusSessionMap : public QObject
{
    Q_OBJECT

private slots:
    void roundTrip_data();
    void roundTrip();
};

void TestChargingSessionsDBusSessionMap::roundTrip_data()
{
    QTest::addColumn<Session>("session");
    QTest::addColumn<QVariantMap>("map");

    // "before the epoch" uses negative seconds, and "beyond 32-bit seconds" starts at 4102444800,
    // above 2147483647, the largest signed 32-bit value, so narrowing seconds to 32 bits on either
    // side would show.
    const QList<QPair<const char *, SessionValues>> rows {
        {"plain", {QStringLiteral("a "), 1700000000, 1700003600, 100.5, 112.75}},
        {"text beyond Latin-1", {QStringLiteral("Zoë ✓ 充电 "), 1700000000, 1700000060, 0.0, 0.0}},
        {"meter that ran back", {QStringLiteral(""), 1700000000, 1700000001, 12.5, 12.4996}},
        {"before the epoch", {QStringLiteral("x"), -86400, -1, 1e-9, 2e-9}},
        {"beyond 32-bit seconds", {QStringLiteral("y"), 4102444800, 4102448400, 1e9, 1e9 + 0.25}},
    };
    for (const auto &row : rows)
        QTest::newRow(row.first) << session(row.second) << map(row.second);
}

void TestChargingSessionsDBusSessionMap::roundTrip()
{
    QFETCH(Session, session);
    QFETCH(QVariantMap, map);

    const QVariantMap written = ChargingSessionsDBusSessionMap::toMap(session);
    // QVariant equality compares numbers by value across types, so this comparison alone would
    // accept an int where a qint64 is expected; the loop below checks each value's type as well.
    QCOMPARE(written, map);
    // The reply's signature is fixed by the types: text as "s", energies as
    // "d", seconds as "x".
    for (auto it = written.cbegin(); it != written.cend(); ++it)
        QCOMPARE(it.value().metaType(), map.value(it.key()).metaType());

    // Reading back must reproduce the same map, so a key that toMap writes but toSession does not
    // read, or reads into another field, shows up as a mismatch in the next comparison.
    const Session read = ChargingSessionsDBusSessionMap::toSession(written);
    QCOMPARE(ChargingSessionsDBusSessionMap::toMap(read), map);
    QCOMPARE(read.startTimestamp(), session.startTimestamp());
    QCOMPARE(read.endTimestamp(), session.endTimestamp());
    // chargerUuid, carUuid and lastUpdate have no key in the map, so toSession has nothing to fill
    // them from and they come back empty or invalid, even though session() set all three.
    QVERIFY(read.chargerUuid().isEmpty());
    QVERIFY(read.carUuid().isEmpty());
    QVERIFY(!read.lastUpdate().isValid());
}

QTEST_GUILESS_MAIN(TestChargingSessionsDBusSessionMap)

#include "testchargingsessionsdbussessionmap.moc"
