// Rows of a SELECT to sessions, on a connection of the test's own: what the
// store hands out for NULL, empty and odd values, and for a result that lacks
// columns.

#include "session.h"
#include "sessionrowreader.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QtTest>

// Feeds SessionRowReader the results of statements on an in-memory SQLite database of its own,
// covering NULL versus empty text, semicolons, repeated names and missing columns.
class TestSessionRowReader : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void readsRows();
    void readsRowsThatRepeatNames();
    void readsMissingColumnsAsEmpty();
    void readsNoSessionsFromAWrite();

private:
    QList<Session> read(const QString &statement, QSqlError *error);

    // The connection named rows, opened in initTestCase and removed in cleanupTestCase.
    QSqlDatabase m_db;
};

void TestSessionRowReader::initTestCase()
{
    // A named connection stays apart from Qt's default connection.
    m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("rows"));
    // An in-memory database starts empty and disappears when the connection closes.
    m_db.setDatabaseName(QStringLiteral(":memory:"));
    QVERIFY(m_db.open());
    QSqlQuery query(m_db);
    QVERIFY(query.exec(QStringLiteral(
        "CREATE TABLE chargingSessions (id INTEGER PRIMARY KEY AUTOINCREMENT, chargerUuid TEXT NOT NULL, "
        "chargerName TEXT, chargerSerialNumber TEXT, carUuid TEXT NOT NULL, carName TEXT, "
        "startTimestamp INTEGER NOT NULL, endTimestamp INTEGER, lastUpdate INTEGER NOT NULL, sessionEnergy REAL, "
        "energyStart REAL, energyEnd REAL, authorizedUsername TEXT, authorizedDisplayName TEXT, "
        "authorizedTagHash TEXT, triggerUsername TEXT, triggerDisplayName TEXT, triggerSourceName TEXT);")));
    // An open session with NULL names, a finished one with semicolons in its
    // names and ids, and one whose names are empty text.
    QVERIFY(query.exec(QStringLiteral(
        "INSERT INTO chargingSessions (id, chargerUuid, chargerName, carUuid, startTimestamp, lastUpdate, "
        "sessionEnergy, energyStart) VALUES (1, 'charger-1', NULL, '', 1700000000, 1700000000, 0, 12.5);")));
    // Row 2 fills every column in table order, with semicolons in both ids and names.
    QVERIFY(query.exec(QStringLiteral(
        "INSERT INTO chargingSessions VALUES (2, 'a;b', 'Wall;box', 'S;1', 'car;1', 'My;car', 1700000000, "
        "1700003600, 1700003600, 4.25, 12.5, 16.75, 'anna', 'An;na', 'hash;1', 'ben', 'Ben', 'app;');")));
    // Row 3 has empty text even in the uuid columns; its lastUpdate is start + 3600 and its end is
    // start + 7200.
    QVERIFY(query.exec(QStringLiteral(
        "INSERT INTO chargingSessions VALUES (3, 'charger-1', '', '', '', '', 1700000000, 1700007200, "
        "1700003600, 1.5, 0, 0, '', '', '', '', '', '');")));
}

void TestSessionRowReader::cleanupTestCase()
{
    m_db.close();
    // The handle is released before removeDatabase, which Qt otherwise reports as a connection
    // still in use.
    m_db = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("rows"));
}

QList<Session> TestSessionRowReader::read(const QString &statement, QSqlError *error)
{
    QSqlQuery query(m_db);
    // A forward-only query is enough, since the rows are read in a single pass.
    query.setForwardOnly(true);
    // A failed statement reports through error and returns no sessions, without calling the
    // reader.
    if (!query.exec(statement)) {
        *error = query.lastError();
        return {};
    }
    // On success the reader must leave error invalid; the tests check that.
    return SessionRowReader::sessions(&query, error);
}

void TestSessionRowReader::readsRows()
{
    QSqlError error;
    const QList<Session> sessions = read(QStringLiteral("SELECT * FROM chargingSessions ORDER BY id;"), &error);
    QVERIFY2(!error.isValid(), qPrintable(error.text()));
    QCOMPARE(sessions.count(), 3);

    const Session open = sessions.at(0);
    QCOMPARE(open.sessionId(), QStringLiteral("1"));
    QCOMPARE(open.chargerUuid(), QStringLiteral("charger-1"));
    // NULL stays a null string, while the empty carUuid below is empty but not null.
    QVERIFY(open.chargerName().isNull());
    QVERIFY(open.carUuid().isEmpty() && !open.carUuid().isNull());
    QVERIFY(open.authorizedUsername().isNull());
    QCOMPARE(open.startTimestamp(), QDateTime::fromSecsSinceEpoch(1700000000));
    QCOMPARE(open.lastUpdate(), open.startTimestamp());
    QCOMPARE(open.energyStart(), 12.5);
    // The NULL energyEnd reads as 0.0.
    QCOMPARE(open.energyEnd(), 0.0);

    // Names lose their semicolons; ids keep what is stored.
    const Session finished = sessions.at(1);
    QCOMPARE(finished.chargerUuid(), QStringLiteral("a;b"));
    QCOMPARE(finished.carUuid(), QStringLiteral("car;1"));
    QCOMPARE(finished.chargerName(), QStringLiteral("Wallbox"));
    QCOMPARE(finished.chargerSerialNumber(), QStringLiteral("S1"));
    QCOMPARE(finished.carName(), QStringLiteral("Mycar"));
    QCOMPARE(finished.authorizedDisplayName(), QStringLiteral("Anna"));
    QCOMPARE(finished.authorizedTagHash(), QStringLiteral("hash1"));
    QCOMPARE(finished.triggerSourceName(), QStringLiteral("app"));
    // 3600 seconds after the start, matching the inserted row.
    QCOMPARE(finished.endTimestamp(), QDateTime::fromSecsSinceEpoch(1700003600));
    // The same local date and time as Qt's own local date-time.
    QCOMPARE(finished.endTimestamp().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")),
             QDateTime::fromSecsSinceEpoch(1700003600).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    QCOMPARE(finished.sessionEnergy(), 4.25);
    QCOMPARE(finished.energyEnd(), 16.75);

    // A last update apart from both start and end gets its own value.
    const Session apart = sessions.at(2);
    QVERIFY(apart.chargerName().isEmpty() && !apart.chargerName().isNull());
    // lastUpdate 1700003600 lies between start 1700000000 and end 1700007200, so taking it from
    // either would show here.
    QCOMPARE(apart.lastUpdate(), QDateTime::fromSecsSinceEpoch(1700003600));
    QCOMPARE(apart.endTimestamp(), QDateTime::fromSecsSinceEpoch(1700007200));
}

// A name repeated from the row before is shared; a different one, NULL or
// empty, must not be taken for it.
void TestSessionRowReader::readsRowsThatRepeatNames()
{
    QSqlError error;
    // The duplicate 3 still matches a single row, so three rows come back as 3, 2, 1: an empty
    // name, then Wall;box, then NULL.
    const QList<Session> sessions = read(
        QStringLiteral("SELECT * FROM chargingSessions WHERE id IN (1, 3, 3, 2) ORDER BY id DESC;"), &error);
    QVERIFY(!error.isValid());
    QCOMPARE(sessions.count(), 3);
    QCOMPARE(sessions.at(0).chargerName(), QStringLiteral(""));
    // Wallbox following an empty name must not be read as a repeat of it.
    QVERIFY(!sessions.at(1).chargerName().isNull());
    QCOMPARE(sessions.at(1).chargerName(), QStringLiteral("Wallbox"));
    // Row 1's NULL, following Wallbox, must stay null rather than repeat the previous name.
    QVERIFY(sessions.at(2).chargerName().isNull());
}

void TestSessionRowReader::readsMissingColumnsAsEmpty()
{
    QSqlError error;
    const QList<Session> sessions = read(
        QStringLiteral("SELECT id, carName AS CARNAME FROM chargingSessions WHERE id = 2;"), &error);
    // The upper-case alias CARNAME still fills carName, so columns are matched regardless of case.
    QVERIFY(!error.isValid());
    QCOMPARE(sessions.count(), 1);
    QCOMPARE(sessions.at(0).sessionId(), QStringLiteral("2"));
    QCOMPARE(sessions.at(0).carName(), QStringLiteral("Mycar"));
    // Columns missing from the result give null text, 0.0 energy and epoch 0 times.
    QVERIFY(sessions.at(0).chargerUuid().isNull());
    QCOMPARE(sessions.at(0).sessionEnergy(), 0.0);
    QCOMPARE(sessions.at(0).startTimestamp(), QDateTime::fromSecsSinceEpoch(0));
}

void TestSessionRowReader::readsNoSessionsFromAWrite()
{
    QSqlError error;
    // An UPDATE returns no rows, so there are no sessions and no error.
    QVERIFY(read(QStringLiteral("UPDATE chargingSessions SET sessionEnergy = 4.25 WHERE id = 2;"), &error).isEmpty());
    QVERIFY(!error.isValid());
    // A SELECT that matches nothing is likewise empty without an error.
    QVERIFY(read(QStringLiteral("SELECT * FROM chargingSessions WHERE id = 99;"), &error).isEmpty());
    QVERIFY(!error.isValid());
}

QTEST_GUILESS_MAIN(TestSessionRowReader)
#include "testsessionrowreader.moc"
