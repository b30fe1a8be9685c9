// The store's file: schema, migration, storage directory, a damaged file, and
// a store whose file cannot be opened.

#include "chargingsessionsdatabase.h"
#include "fetchdatareply.h"
#include "scratchfilesystem.h"
#include "session.h"
#include "storetestsupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

using StoreTestSupport::RawConnection;
using StoreTestSupport::waitForSignals;

namespace {

// The table as schema version 1 defined it, without the three authorization and three trigger
// columns checked for version 2.
const QString versionOneTable = QStringLiteral(
    "CREATE TABLE chargingSessions (id INTEGER PRIMARY KEY AUTOINCREMENT, chargerUuid TEXT NOT NULL, "
    "chargerName TEXT, chargerSerialNumber TEXT, carUuid TEXT NOT NULL, carName TEXT, "
    "startTimestamp INTEGER NOT NULL, endTimestamp INTEGER, lastUpdate INTEGER NOT NULL, "
    "sessionEnergy REAL, energyStart REAL, energyEnd REAL);");

// One row for the version 1 table. end is text, so a caller can pass NULL for an open session. The
// serial becomes S-<id>, energyStart 10 and energyEnd 20 are fixed, and lastUpdate equals start.
QString versionOneRow(int id, const QString &chargerName, qint64 start, const QString &end, double energy)
{
    return QStringLiteral("INSERT INTO chargingSessions (id, chargerUuid, chargerName, chargerSerialNumber, carUuid, "
                          "carName, startTimestamp, endTimestamp, lastUpdate, sessionEnergy, energyStart, energyEnd) "
                          "VALUES (%1, 'c0ffee00-0000-0000-0000-000000000001', '%2', 'S-%1', '', 'Car', %3, %4, %3, "
                          "%5, 10, 20);")
            .arg(id).arg(chargerName).arg(start).arg(end).arg(energy);
}

// A file as the first schema version left it, plus the given statements.
bool writeVersionOneFile(const QString &path, const QStringList &statements)
{
    // Writes through a raw connection, outside the store, so no migration runs.
    RawConnection raw(path);
    // user_version carries the schema version that the tests below read back.
    if (!raw.exec(QStringLiteral("PRAGMA user_version = 1;")) || !raw.exec(versionOneTable))
        return false;
    // Stops at the first statement that fails.
    for (const QString &statement : statements) {
        if (!raw.exec(statement))
            return false;
    }
    return true;
}

QByteArray fileContent(const QString &path)
{
    QFile file(path);
    // A missing file yields a marker that names it instead of empty bytes, so a failed comparison
    // shows which file was absent.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("missing: ") + path.toUtf8();
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    // True only when every byte was written.
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// The files a damaged store file was moved to, by name.
QStringList movedAside(const QString &path)
{
    const QFileInfo info(path);
    // Matches <name>.corrupt-* beside the file, sorted by name, so a moved side file sorts right
    // after its main file.
    return info.dir().entryList({ info.fileName() + QStringLiteral(".corrupt-*") }, QDir::Files, QDir::Name);
}

// A store with sessions in it, every page after the first then overwritten:
// the header still says SQLite, the tables are garbage.
bool writeDamagedStore(const QString &path)
{
    {
        // Scoped so the store has closed the file before its pages are overwritten.
        ChargingSessionsDatabase db(path);
        QSignalSpy addedSpy(&db, &ChargingSessionsDatabase::databaseSessionAdded);
        // Twenty rows to grow the file past its first page; if they don't, the size check below
        // makes the helper fail.
        for (int i = 0; i < 20; ++i)
            db.logStartSession(QUuid::createUuid(), "Charger", "SERIAL", QUuid(), QString(), QDateTime::currentDateTime(), i);
        // The additions are waited for before the store goes out of scope and the count is
        // checked.
        waitForSignals(addedSpy, 20);
        if (addedSpy.count() != 20)
            return false;
    }
    // The page size is read back from the file itself.
    const qint64 pageSize = RawConnection(path).column(QStringLiteral("PRAGMA page_size;")).value(0).toLongLong();
    QFile file(path);
    // Page one holds the header with the SQLite signature; writing starts at the second page.
    if (pageSize <= 0 || file.size() <= pageSize || !file.open(QIODevice::ReadWrite) || !file.seek(pageSize))
        return false;
    // Everything after page one is covered by a repeated four-byte pattern; a remainder shorter
    // than four bytes stays as it was.
    const QByteArray garbage = QByteArray("\xde\xad\xbe\xef", 4).repeated(int((file.size() - pageSize) / 4));
    return file.write(garbage) == garbage.size();
}

// Collects what the store logs, to show that an operation did nothing else.
class LogCapture
{
public:
    // Clears what an earlier capture left and installs its own handler; the destructor restores
    // the previous one. Because the list is shared, two captures must not overlap.
    LogCapture() { s_messages.clear(); m_previous = qInstallMessageHandler(&LogCapture::handle); }
    ~LogCapture() { qInstallMessageHandler(m_previous); }
    QStringList messages() const { return s_messages; }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        // Only the ChargingSessions category is kept, each message prefixed by whether it was a
        // warning.
        if (QLatin1String(context.category) == QLatin1String("ChargingSessions"))
            s_messages << (type == QtWarningMsg ? QStringLiteral("warning: ") : QStringLiteral("other: ")) + message;
    }
    // Static because the message handler is a plain function with no object to write into.
    static inline QStringList s_messages;
    QtMessageHandler m_previous = nullptr;
};

}

class TestSessionStoreFile : public QObject
{
    Q_OBJECT
public:
    // Set in the constructor, so it is in place before any slot creates a store.
    TestSessionStoreFile() { QCoreApplication::setOrganizationName(QStringLiteral("zenqo-test")); }

private slots:
    void createdFileHasCurrentSchema();
    void migrationKeepsRowsAndIds();
    void failedMigrationChangesNothing();
    void readsByEndTimeUseAnIndex_data();
    void readsByEndTimeUseAnIndex();
    void readOnlyFileWithoutIndexIsStillRead();
    void missingStorageDirectoryIsCreated();
    void onlyTheOwnerReadsTheFile();
    void fileOpenToOthersIsNamed();
    void damagedFileIsMovedAside_data();
    void damagedFileIsMovedAside();
    void movedFilesAreNeverReplaced();
    void uninitializedStore_data();
    void uninitializedStore();
    void destroyingUninitializedStoreFinishesPendingReads();
    void wipeRefusedWhileJobsQueued();
};

void TestSessionStoreFile::createdFileHasCurrentSchema()
{
    QTemporaryDir directory;
    const QString path = directory.filePath(QStringLiteral("sessions.sqlite"));
    {
        ChargingSessionsDatabase db(path);
    }

    RawConnection raw(path);
    // A newly created file is at schema version 2.
    QCOMPARE(raw.column(QStringLiteral("PRAGMA user_version;")), QVariantList { 2 });
    const QStringList expectedColumns {
        "id INTEGER", "chargerUuid TEXT", "chargerName TEXT", "chargerSerialNumber TEXT", "carUuid TEXT", "carName TEXT",
        "startTimestamp INTEGER", "endTimestamp INTEGER", "lastUpdate INTEGER", "sessionEnergy REAL", "energyStart REAL",
        "energyEnd REAL", "authorizedUsername TEXT", "authorizedDisplayName TEXT", "authorizedTagHash TEXT",
        "triggerUsername TEXT", "triggerDisplayName TEXT", "triggerSourceName TEXT"
    };
    QStringList columns;
    // Each column's name and declared type, in table order.
    for (const QVariant &column : raw.column(QStringLiteral("SELECT name || ' ' || type FROM pragma_table_info('chargingSessions');")))
        columns << column.toString();
    QCOMPARE(columns, expectedColumns);
    // Exactly these four columns are NOT NULL; the column name is quoted because notnull is an
    // SQLite keyword.
    QCOMPARE(raw.column(QStringLiteral("SELECT name FROM pragma_table_info('chargingSessions') WHERE \"notnull\" = 1;")),
             (QVariantList { "chargerUuid", "carUuid", "startTimestamp", "lastUpdate" }));
}

void TestSessionStoreFile::migrationKeepsRowsAndIds()
{
    QTemporaryDir directory;
    const QString path = directory.filePath(QStringLiteral("sessions.sqlite"));
    // Ids 1, 2 and 7 plus a deleted 9: the gap and the deleted highest id show whether ids are
    // kept rather than renumbered.
    QVERIFY(writeVersionOneFile(path, {
        versionOneRow(1, "First", 1000, "2000", 1.5),
        versionOneRow(2, "Second", 3000, "NULL", 0),
        versionOneRow(7, "Seventh", 5000, "6000", 7.25),
        versionOneRow(9, "Deleted", 7000, "8000", 1),
        QStringLiteral("DELETE FROM chargingSessions WHERE id = 9;")
    }));

    ChargingSessionsDatabase db(path);
    QList<Session> sessions;
    // Only the two finished sessions come back, latest end first: id 7, ending at 6000, before id
    // 1, ending at 2000. The open id 2 is absent.
    FETCH(db.fetchReportSessions({}, false, QDateTime(), QDateTime()), sessions);
    QCOMPARE(sessions.count(), 2);
    QCOMPARE(sessions.at(0).sessionId(), QStringLiteral("7"));
    QCOMPARE(sessions.at(0).chargerName(), QStringLiteral("Seventh"));
    QCOMPARE(sessions.at(0).chargerSerialNumber(), QStringLiteral("S-7"));
    QCOMPARE(sessions.at(0).startTimestamp(), QDateTime::fromSecsSinceEpoch(5000));
    QCOMPARE(sessions.at(0).endTimestamp(), QDateTime::fromSecsSinceEpoch(6000));
    QCOMPARE(sessions.at(0).sessionEnergy(), 7.25);
    QCOMPARE(sessions.at(0).energyEnd(), 20.0);
    // The new columns are empty on migrated rows.
    QVERIFY(sessions.at(0).authorizedUsername().isEmpty());
    QCOMPARE(sessions.at(1).sessionId(), QStringLiteral("1"));

    // Session 2, with a NULL end, is the only open one.
    FETCH(db.fetchOpenSessions(), sessions);
    QCOMPARE(sessions.count(), 1);
    QCOMPARE(sessions.first().sessionId(), QStringLiteral("2"));

    // AUTOINCREMENT carries on after the highest id ever used.
    QSignalSpy addedSpy(&db, &ChargingSessionsDatabase::databaseSessionAdded);
    db.logStartSession(QUuid::createUuid(), "Charger", "SERIAL", QUuid(), QString(), QDateTime::currentDateTime(), 0,
                       "alice", "Alice", "sha256:tag");
    waitForSignals(addedSpy, 1);
    QCOMPARE(addedSpy.count(), 1);
    // AUTOINCREMENT remembers the deleted 9, so the next id is 10, not 8.
    QCOMPARE(addedSpy.first().at(1).toUInt(), 10u);

    RawConnection raw(path);
    // The migrated file is at version 2, and a new row fills the new columns.
    QCOMPARE(raw.column(QStringLiteral("PRAGMA user_version;")), QVariantList { 2 });
    QCOMPARE(raw.column(QStringLiteral("SELECT authorizedUsername FROM chargingSessions WHERE id = 10;")),
             QVariantList { "alice" });
}

void TestSessionStoreFile::failedMigrationChangesNothing()
{
    // A version 1 file that already has one of the new columns: the migration
    // stops at that column and must leave no half-migrated table behind.
    QTemporaryDir directory;
    const QString path = directory.filePath(QStringLiteral("sessions.sqlite"));
    QVERIFY(writeVersionOneFile(path, {
        QStringLiteral("ALTER TABLE chargingSessions ADD COLUMN triggerUsername TEXT;"),
        versionOneRow(1, "First", 1000, "2000", 1.5)
    }));

    // Registered before construction, because the store logs the failure while it opens.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Failed to execute migration query .*triggerUsername"));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Failed to initialize the database"));
    {
        ChargingSessionsDatabase db(path);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Failing fetchOpenSessions"));
        QList<Session> sessions;
        // Reads on a store whose initialization failed end with an internal error instead of
        // reading the version 1 table.
        StoreTestSupport::fetchSessions(db.fetchOpenSessions(), &sessions,
                                        ChargingSessionsManager::ChargingSessionsErrorInternalError);
        QVERIFY(sessions.isEmpty());
    }

    RawConnection raw(path);
    // The version stays 1, and authorizedUsername, which precedes triggerUsername among the new
    // columns, is absent, so nothing of the migration remains.
    QCOMPARE(raw.column(QStringLiteral("PRAGMA user_version;")), QVariantList { 1 });
    QCOMPARE(raw.column(QStringLiteral("SELECT count(*) FROM pragma_table_info('chargingSessions') "
                                       "WHERE name = 'authorizedUsername';")), QVariantList { 0 });
    // The existing row is untouched.
    QCOMPARE(raw.column(QStringLiteral("SELECT chargerName FROM chargingSessions;")), QVariantList { "First" });
}

void TestSessionStoreFile::readsByEndTimeUseAnIndex_data()
{
    QTest::addColumn<QStringList>("olderFile");
    // No older file: the store creates the schema itself.
    QTest::newRow("new file") << QStringList();
    // A version 1 table that has to be migrated.
    QTest::newRow("version 1 file") << QStringList { QStringLiteral("PRAGMA user_version = 1;"), versionOneTable };
    // Version 2 columns but no index.
    QTest::newRow("version 2 file without index")
            << QStringList { QStringLiteral("PRAGMA user_version = 2;"),
                             QString(versionOneTable).replace(QStringLiteral("energyEnd REAL"),
                                 QStringLiteral("energyEnd REAL, authorizedUsername TEXT, authorizedDisplayName TEXT, "
                                                "authorizedTagHash TEXT, triggerUsername TEXT, triggerDisplayName TEXT, "
                                                "triggerSourceName TEXT")) };
}

// Restart and report reads on a file of a million sessions must not scan it.
void TestSessionStoreFile::readsByEndTimeUseAnIndex()
{
    QFETCH(QStringList, olderFile);
    QTemporaryDir directory;
    const QString path = directory.filePath(QStringLiteral("sessions.sqlite"));
    // Older layouts get one finished row, so the fetch below has something to return.
    if (!olderFile.isEmpty()) {
        RawConnection raw(path);
        for (const QString &statement : olderFile + QStringList { versionOneRow(1, "First", 1000, "2000", 1.5) })
            QVERIFY2(raw.exec(statement), qPrintable(statement));
    }
    {
        // Opening the store migrates and indexes the file; it is closed before the raw connection
        // inspects the file.
        ChargingSessionsDatabase db(path);
        QList<Session> sessions;
        FETCH(db.fetchReportSessions({}, false, QDateTime(), QDateTime()), sessions);
        QCOMPARE(sessions.count(), olderFile.isEmpty() ? 0 : 1);
    }

    RawConnection raw(path);
    QCOMPARE(raw.column(QStringLiteral("PRAGMA user_version;")), QVariantList { 2 });
    // Shaped like the restart read of open sessions and the report read of finished sessions in an
    // end-time window for some chargers, newest first.
    const QStringList reads {
        QStringLiteral("SELECT * FROM chargingSessions WHERE endTimestamp IS NULL;"),
        QStringLiteral("SELECT * FROM chargingSessions WHERE endTimestamp IS NOT NULL AND endTimestamp >= 1 AND "
                       "endTimestamp < 2 AND chargerUuid IN ('a', 'b') ORDER BY endTimestamp DESC;")
    };
    for (const QString &read : reads) {
        QSqlQuery plan(raw.database());
        // The first plan row must be an index SEARCH; a SCAN would read the whole table.
        QVERIFY(plan.exec(QStringLiteral("EXPLAIN QUERY PLAN ") + read));
        QVERIFY(plan.next());
        const QString detail = plan.value(QStringLiteral("detail")).toString();
        QVERIFY2(detail.startsWith(QStringLiteral("SEARCH chargingSessions USING INDEX")), qPrintable(detail));
    }
}

void TestSessionStoreFile::readOnlyFileWithoutIndexIsStillRead()
{
    QTemporaryDir directory;
    const QString path = directory.filePath(QStringLiteral("sessions.sqlite"));
    QVERIFY(writeVersionOneFile(path, { versionOneRow(1, "First", 1000, "2000", 1.5) }));
    {
        // Migrates once, then drops the index, so the read-only open below needs the index but
        // cannot create it.
        ChargingSessionsDatabase migrate(path);
        RawConnection raw(path);
        QVERIFY(raw.exec(QStringLiteral("DROP INDEX chargingSessionsEndTimestamp;")));
    }
    ScratchFileSystem readOnly;
    // Skipped where a read-only mount cannot be made.
    if (!readOnly.mountReadOnly(directory.path()))
        QSKIP(qPrintable(readOnly.errorString()));

    // The store warns that it could not create the index, yet still opens and reads.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Could not create index"));
    ChargingSessionsDatabase db(path);
    QList<Session> sessions;
    FETCH(db.fetchReportSessions({}, false, QDateTime(), QDateTime()), sessions);
    QCOMPARE(sessions.count(), 1);
    QCOMPARE(sessions.first().chargerName(), QStringLiteral("First"));
}

void TestSessionStoreFile::missingStorageDirectoryIsCreated()
{
    QTemporaryDir directory;
    // Three directory levels that do not exist yet.
    const QString path = directory.filePath(QStringLiteral("a/b/c/sessions.sqlite"));

    ChargingSessionsDatabase db(path);
    QSignalSpy addedSpy(&db, &ChargingSessionsDatabase::databaseSessionAdded);
    db.logStartSession(QUuid::createUuid(), "Charger", "SERIAL", QUuid(), QString(), QDateTime::currentDateTime(), 0);
    waitForSignals(addedSpy, 1);
    QCOMPARE(addedSpy.count(), 1);
    // After the first write the file exists, with all its parent directories.
    QVERIFY(QFile::exists(path));
}

namespace {

mode_t permissions(const QString &path)
{
    struct stat status;
    // Permission bits only; a failed stat returns 07777, which none of the expected modes equals.
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mode & 07777 : 07777;
}

}

// The sessions name users and tag hashes, which the D-Bus policy keeps from
// other local users: the file must not hand them out.
void TestSessionStoreFile::onlyTheOwnerReadsTheFile()
{
    QTemporaryDir directory;
    const QString path = directory.filePath(QStringLiteral("sessions.sqlite"));
    // With umask 0, any restriction must come from the store rather than from the process mask;
    // the old mask is restored right after.
    const mode_t previousMask = ::umask(0);
    {
        ChargingSessionsDatabase db(path);
        QSignalSpy addedSpy(&db, &ChargingSessionsDatabase::databaseSessionAdded);
        db.logStartSession(QUuid::createUuid(), "Charger", "SERIAL", QUuid(), QString(), QDateTime::currentDateTime(), 0);
        waitForSignals(addedSpy, 1);
        QCOMPARE(addedSpy.count(), 1);
    }
    ::umask(previousMask);
    // 0600: read and write for the owner, nothing for anyone else.
    QCOMPARE(permissions(path), mode_t(0600));

    // SQLite gives its side files the main file's mode.
    RawConnection raw(path);
    // A write inside an open transaction creates the -journal file, whose mode is checked before
    // the rollback.
    QVERIFY(raw.exec(QStringLiteral("BEGIN;")));
    QVERIFY(raw.exec(QStringLiteral("DELETE FROM chargingSessions;")));
    QVERIFY(QFile::exists(path + QStringLiteral("-journal")));
    QCOMPARE(permissions(path + QStringLiteral("-journal")), mode_t(0600));
    QVERIFY(raw.exec(QStringLiteral("ROLLBACK;")));
}

void TestSessionStoreFile::fileOpenToOthersIsNamed()
{
    QTemporaryDir directory;
    const QString path = directory.filePath(QStringLiteral("sessions.sqlite"));
    // An empty version 1 file, made readable to group and others below.
    QVERIFY(writeVersionOneFile(path, {}));
    QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0644), 0);

    // Left as it is: the administrator may have opened it on purpose.
    QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("The sessions file \"%1\" is open to other users: its permissions "
                                                                 "are 0644 where only its owner should have any (chmod 600)").arg(path)));
    // The exact warning is expected, and the mode stays 0644.
    ChargingSessionsDatabase db(path);
    QCOMPARE(permissions(path), mode_t(0644));
}

void TestSessionStoreFile::damagedFileIsMovedAside_data()
{
    QTest::addColumn<bool>("sqliteHeader");
    QTest::addColumn<QString>("sideFileSuffix");
    QTest::addColumn<bool>("sideFileKept");

    // SQLite itself drops a write-ahead log or journal it cannot use when it
    // opens the file; a shared-memory file outlives it and travels along.
    QTest::newRow("not a database") << false << QString() << false;
    // The shared-memory file is moved along and kept as the moved name plus -shm.
    QTest::newRow("not a database, stale shared memory") << false << "-shm" << true;
    QTest::newRow("not a database, stale write-ahead log") << false << "-wal" << false;
    QTest::newRow("not a database, stale journal") << false << "-journal" << false;
    // A file that starts with a real SQLite header but whose tables are garbage.
    QTest::newRow("tables overwritten with garbage") << true << QString() << false;
}

// The damaged file is kept as it was, byte for byte, under a name of its own;
// a new store takes its place and records again, with no side file of the
// damaged one beside it.
void TestSessionStoreFile::damagedFileIsMovedAside()
{
    QFETCH(bool, sqliteHeader);
    QFETCH(QString, sideFileSuffix);
    QFETCH(bool, sideFileKept);

    QTemporaryDir directory;
    const QString path = directory.filePath(QStringLiteral("sessions.sqlite"));
    // Either a real store with its later pages overwritten, or plain text with no SQLite header at
    // all.
    if (sqliteHeader)
        QVERIFY(writeDamagedStore(path));
    else
        QVERIFY(writeFile(path, QByteArray("these are not the sessions you are looking for\n").repeated(200)));
    const QByteArray sideContent("left over by the damaged file");
    if (!sideFileSuffix.isEmpty())
        QVERIFY(writeFile(path + sideFileSuffix, sideContent));
    // Captured before the store opens, to show that the move keeps every byte.
    const QByteArray damagedContent = fileContent(path);

    // The moved name is the path plus .corrupt- and a stamp of eight digits, T, and six digits.
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(
        QStringLiteral("^The charging sessions database \"%1\" is damaged .*; moved it to \"%1\\.corrupt-\\d{8}T\\d{6}\" "
                       "and starting a new one$").arg(QRegularExpression::escape(path))));
    ChargingSessionsDatabase db(path);

    const QStringList moved = movedAside(path);
    // One moved file, or two when the shared-memory file travels along.
    QCOMPARE(moved.count(), sideFileKept ? 2 : 1);
    const QString movedPath = directory.filePath(moved.first());
    QCOMPARE(fileContent(movedPath), damagedContent);
    if (sideFileKept) {
        QCOMPARE(moved.last(), moved.first() + sideFileSuffix);
        QCOMPARE(fileContent(movedPath + sideFileSuffix), sideContent);
    }
    // No side file remains under the original name beside the new store.
    for (const char *suffix : { "-journal", "-wal", "-shm" })
        QVERIFY2(!QFile::exists(path + QLatin1String(suffix)), suffix);

    QSignalSpy addedSpy(&db, &ChargingSessionsDatabase::databaseSessionAdded);
    db.logStartSession(QUuid::createUuid(), "Charger", "SERIAL", QUuid(), QString(), QDateTime::currentDateTime(), 1);
    waitForSignals(addedSpy, 1);
    QCOMPARE(addedSpy.count(), 1);
    // The new store numbers sessions from 1 again.
    QCOMPARE(addedSpy.first().at(1).toUInt(), 1u);
    QList<Session> sessions;
    FETCH(db.fetchOpenSessions(), sessions);
    QCOMPARE(sessions.count(), 1);
    // Writing to the new store leaves the moved copy as it was.
    QCOMPARE(fileContent(movedPath), damagedContent);
}

// Two damaged files in the same second, and names that are taken already:
// every earlier file keeps its content.
void TestSessionStoreFile::movedFilesAreNeverReplaced()
{
    QTemporaryDir directory;
    const QString path = directory.filePath(QStringLiteral("sessions.sqlite"));
    // Whatever second the moves fall in, its plain name is taken.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Names for this second and the next 119 are created in advance.
    QStringList taken;
    for (int second = 0; second < 120; ++second) {
        taken << path + QStringLiteral(".corrupt-") + now.addSecs(second).toString(QStringLiteral("yyyyMMdd'T'HHmmss"));
        QVERIFY(writeFile(taken.last(), QByteArray("taken before")));
    }

    QList<QByteArray> contents;
    for (int round = 0; round < 2; ++round) {
        // Each round writes distinct content, opens a store that moves it aside, then removes the
        // new file so that the next round starts damaged again.
        contents << QByteArray("damaged file number ") + QByteArray::number(round);
        QVERIFY(writeFile(path, contents.last().repeated(100)));
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("is damaged .* and starting a new one$"));
        ChargingSessionsDatabase db(path);
        QVERIFY(QFile::remove(path));
    }

    // The files created in advance keep their content.
    for (const QString &name : qAsConst(taken))
        QCOMPARE(fileContent(name), QByteArray("taken before"));
    QStringList moved = movedAside(path);
    for (const QString &name : qAsConst(taken))
        moved.removeOne(QFileInfo(name).fileName());
    QCOMPARE(moved.count(), 2);
    QList<QByteArray> movedContents;
    for (const QString &name : qAsConst(moved)) {
        // Each move falls back to a numbered suffix after the stamp, such as .corrupt-<stamp>-1.
        QVERIFY2(QRegularExpression("\\.corrupt-\\d{8}T\\d{6}-\\d+$").match(name).hasMatch(), qPrintable(name));
        movedContents << fileContent(directory.filePath(name));
    }
    // Sorted, so the comparison does not depend on which move got which number.
    std::sort(movedContents.begin(), movedContents.end());
    QCOMPARE(movedContents, (QList<QByteArray> { contents.at(0).repeated(100), contents.at(1).repeated(100) }));
}

void TestSessionStoreFile::uninitializedStore_data()
{
    QTest::addColumn<QString>("relativePath");
    QTest::addColumn<QString>("reason");

    // The storage directory cannot be created below a regular file.
    QTest::newRow("directory below a regular file") << "file/sub/sessions.sqlite" << "Unable create storage dir";
    // The path names a directory, which cannot be opened as a database.
    QTest::newRow("path is a directory") << "directory" << "Could not open the charging sessions database";
}

void TestSessionStoreFile::uninitializedStore()
{
    QFETCH(QString, relativePath);
    QFETCH(QString, reason);

    QTemporaryDir directory;
    QVERIFY(QDir(directory.path()).mkdir(QStringLiteral("directory")));
    QFile file(directory.filePath(QStringLiteral("file")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^" + reason));
    // When the directory cannot be created, only that warning appears; an open failure is followed
    // by a second warning about initialization.
    if (reason != QLatin1String("Unable create storage dir"))
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Failed to initialize the database"));
    ChargingSessionsDatabase db(directory.filePath(relativePath));
    QSignalSpy addedSpy(&db, &ChargingSessionsDatabase::databaseSessionAdded);
    QSignalSpy updatedSpy(&db, &ChargingSessionsDatabase::databaseSessionUpdated);
    QSignalSpy finishedSpy(&db, &ChargingSessionsDatabase::databaseSessionFinished);

    // Every write: one warning naming it, nothing else.
    {
        // Collects only the messages logged inside this block.
        LogCapture capture;
        const ThingId chargerId = QUuid::createUuid();
        const QDateTime now = QDateTime::currentDateTime();
        db.logStartSession(chargerId, "Charger", "SERIAL", QUuid::createUuid(), "Car", now, 1);
        db.logSessionEnergy(1, now, 2);
        db.logTotalEnergyConsumed(1, now, 3);
        db.setSessionAuthorization(1, "alice", "Alice", "sha256:tag");
        db.setSessionActionAttribution(1, "alice", "Alice", "RFID");
        db.finishSession(1, QUuid::createUuid(), "Car", now, 4);
        const QStringList operations { "logStartSession", "logSessionEnergy", "logTotalEnergyConsumed",
                                       "setSessionAuthorization", "setSessionActionAttribution", "finishSession" };
        const QStringList messages = capture.messages();
        // Exactly one message per write, in call order, each a warning that names the ignored
        // operation.
        QCOMPARE(messages.count(), operations.count());
        for (int i = 0; i < operations.count(); ++i)
            QVERIFY2(messages.at(i).startsWith("warning: Ignoring " + operations.at(i) + " "), qPrintable(messages.at(i)));
    }

    // Every read: pending when handed out, failed on a later turn.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Failing fetchSession "));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Failing fetchOpenSessions "));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Failing fetchReportSessions "));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Failing fetchCarSessions "));
    const QList<FetchDataReply *> replies { db.fetchSession(1), db.fetchOpenSessions(),
                                            db.fetchReportSessions({}, true, QDateTime(), QDateTime()),
                                            db.fetchCarSessions(QUuid::createUuid()) };
    QList<QSharedPointer<QSignalSpy>> finishedSpies;
    QList<QSharedPointer<QSignalSpy>> destroyedSpies;
    QList<ChargingSessionsManager::ChargingSessionsError> errors;
    for (FetchDataReply *reply : replies) {
        // Each reply is still pending when returned, so a connection made after the call still
        // sees it finish.
        QVERIFY(!reply->isFinished());
        finishedSpies << QSharedPointer<QSignalSpy>::create(reply, &FetchDataReply::finished);
        destroyedSpies << QSharedPointer<QSignalSpy>::create(reply, &QObject::destroyed);
        // errors is filled as each reply finishes, with an empty session list.
        connect(reply, &FetchDataReply::finished, this, [reply, &errors] {
            QVERIFY(reply->sessions().isEmpty());
            errors << reply->error();
        });
    }
    for (int i = 0; i < replies.count(); ++i) {
        // Each reply is expected to be destroyed after finishing; waiting for destroyed covers
        // both signals.
        waitForSignals(*destroyedSpies.at(i), 1);
        QCOMPARE(destroyedSpies.at(i)->count(), 1);
        QCOMPARE(finishedSpies.at(i)->count(), 1);
    }
    QCOMPARE(errors, QList<ChargingSessionsManager::ChargingSessionsError>(
                 replies.count(), ChargingSessionsManager::ChargingSessionsErrorInternalError));
    // No store signal for any of the ignored writes.
    QCOMPARE(addedSpy.count() + updatedSpy.count() + finishedSpy.count(), 0);
}

void TestSessionStoreFile::destroyingUninitializedStoreFinishesPendingReads()
{
    QTemporaryDir directory;
    QFile file(directory.filePath(QStringLiteral("file")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Unable create storage dir"));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Failing fetchOpenSessions "));
    // On the heap, so the store can be deleted while a read is pending.
    auto db = new ChargingSessionsDatabase(directory.filePath(QStringLiteral("file/sessions.sqlite")));
    FetchDataReply *reply = db->fetchOpenSessions();
    QSignalSpy destroyedSpy(reply, &QObject::destroyed);
    ChargingSessionsManager::ChargingSessionsError error = ChargingSessionsManager::ChargingSessionsErrorNoError;
    int finishedCount = 0;
    connect(reply, &FetchDataReply::finished, this, [&] {
        ++finishedCount;
        error = reply->error();
    });

    // Deleting the store finishes the pending reply immediately with an internal error and
    // destroys it.
    delete db;
    QCOMPARE(finishedCount, 1);
    QCOMPARE(error, ChargingSessionsManager::ChargingSessionsErrorInternalError);
    QCOMPARE(destroyedSpy.count(), 1);
    // Running the event loop afterwards must not deliver a second finish.
    QCoreApplication::processEvents();
    QCOMPARE(finishedCount, 1);
}

void TestSessionStoreFile::wipeRefusedWhileJobsQueued()
{
    QTemporaryDir directory;
    const QString path = directory.filePath(QStringLiteral("sessions.sqlite"));
    ChargingSessionsDatabase db(path);
    QSignalSpy addedSpy(&db, &ChargingSessionsDatabase::databaseSessionAdded);

    // The start is still queued when the wipe is attempted right after it.
    db.logStartSession(QUuid::createUuid(), "Charger", "SERIAL", QUuid(), QString(), QDateTime::currentDateTime(), 0);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Cannot wipe the database while jobs are queued"));
    // Refused while the write is queued; the file stays.
    QVERIFY(!db.wipeDatabase());

    waitForSignals(addedSpy, 1);
    QCOMPARE(addedSpy.count(), 1);
    // Once the queue has drained, the wipe succeeds and removes the file.
    QVERIFY(db.wipeDatabase());
    QVERIFY(!QFile::exists(path));

    // The wiped store has no connection any more and says so.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Ignoring logSessionEnergy "));
    db.logSessionEnergy(1, QDateTime::currentDateTime(), 1);
    // The ignored write does not recreate the file.
    QVERIFY(!QFile::exists(path));
}

QTEST_GUILESS_MAIN(TestSessionStoreFile)

#include "testsessionstorefile.moc"
