#include "sessionsdatabasefile.h"
#include "chargingsessionslogging.h"
#include "sqliteresultcode.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const uint currentSchemaVersion = 2;

QString schema()
{
    return QStringLiteral("(id INTEGER PRIMARY KEY AUTOINCREMENT, chargerUuid TEXT NOT NULL, chargerName TEXT, "
                          "chargerSerialNumber TEXT, carUuid TEXT NOT NULL, carName TEXT, startTimestamp INTEGER NOT NULL, "
                          "endTimestamp INTEGER, lastUpdate INTEGER NOT NULL, sessionEnergy REAL, energyStart REAL, "
                          "energyEnd REAL, authorizedUsername TEXT, authorizedDisplayName TEXT, authorizedTagHash TEXT, "
                          "triggerUsername TEXT, triggerDisplayName TEXT, triggerSourceName TEXT)");
}

QString tableName()
{
    return QStringLiteral("chargingSessions");
}

// Two stores on files with the same base name would otherwise replace each
// other's connection.
QString uniqueConnectionName(const QString &baseName)
{
    QString name = baseName;
    int suffix = 2;
    while (QSqlDatabase::contains(name))
        name = baseName + QLatin1Char('-') + QString::number(suffix++);
    return name;
}

// The main file first: should a side file then fail to move, the store
// stays closed rather than open a new file beside it.
QStringList sideFileSuffixes()
{
    return { QString(), QStringLiteral("-journal"), QStringLiteral("-wal"), QStringLiteral("-shm") };
}

// "<file>.corrupt-<UTC time>", with a counter when that name, or a side file
// of it, is taken: a second damaged file in the same second must not replace
// the first.
QString damagedFileName(const QString &databaseName)
{
    const QString base = databaseName + QStringLiteral(".corrupt-")
            + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss"));
    const auto taken = [](const QString &name) {
        for (const QString &suffix : sideFileSuffixes()) {
            if (QFileInfo::exists(name + suffix))
                return true;
        }
        return false;
    };
    QString name = base;
    for (int counter = 2; taken(name); ++counter)
        name = base + QLatin1Char('-') + QString::number(counter);
    return name;
}

// Sessions name users and tag hashes, which the D-Bus policy keeps from other
// local users; a file they may read would hand them out anyway. SQLite creates
// a file readable by all, and its side files with the mode of the main file,
// so a new file is made by us first, for its owner only. An older file is left
// as it is: the administrator may have opened it on purpose.
void keepFilePrivate(const QString &databaseName)
{
    if (databaseName.isEmpty() || databaseName == QLatin1String(":memory:"))
        return;
    const QByteArray path = QFile::encodeName(databaseName);
    const int descriptor = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (descriptor >= 0) {
        ::close(descriptor);
        return;
    }
    for (const QString &suffix : sideFileSuffixes()) {
        struct stat status;
        const QString name = databaseName + suffix;
        if (::stat(QFile::encodeName(name).constData(), &status) == 0 && S_ISREG(status.st_mode)
                && (status.st_mode & (S_IRWXG | S_IRWXO))) {
            const QByteArray mode = QByteArray::number(status.st_mode & 07777, 8).rightJustified(4, '0');
            qCWarning(dcChargingSessions()) << "The sessions file" << name << "is open to other users: its permissions are"
                                            << mode.constData() << "where only its owner should have any (chmod 600)";
        }
    }
}

// The restart and report reads select by end time (open sessions have none);
// without an index they scan the whole table. The index leaves the table and
// the schema version as they are, so a file written before it opens unchanged
// and gets it on its first open. A file that cannot take it (read-only, full)
// is still read, only more slowly.
void createEndTimestampIndex(const QSqlDatabase &db)
{
    const QString statement = QStringLiteral(
        "CREATE INDEX IF NOT EXISTS chargingSessionsEndTimestamp ON chargingSessions (endTimestamp);");
    QSqlQuery query(db);
    if (!query.exec(statement))
        qCWarning(dcChargingSessions()) << "Could not create index" << statement << query.lastError();
}

}

SessionsDatabaseFile::SessionsDatabaseFile(const QString &databaseName)
    : m_databaseName(databaseName)
{
}

bool SessionsDatabaseFile::open()
{
    const QDir directory = QFileInfo(m_databaseName).absoluteDir();
    if (!directory.exists() && !QDir().mkpath(directory.absolutePath())) {
        qCWarning(dcChargingSessions()) << "Unable create storage dir" << directory.absolutePath();
        return false;
    }

    m_connectionName = uniqueConnectionName(QFileInfo(m_databaseName).baseName());
    m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
    m_db.setDatabaseName(m_databaseName);
    if (!m_db.isValid()) {
        qCWarning(dcChargingSessions()) << "The database is not valid" << m_databaseName;
        return false;
    }

    qCDebug(dcChargingSessions()) << "Opening database" << m_databaseName;
    if (!initDatabase()) {
        qCWarning(dcChargingSessions()) << "Failed to initialize the database" << m_databaseName;
        return false;
    }

    qCDebug(dcChargingSessions()) << "Database initialized successfully.";
    return true;
}

QSqlDatabase SessionsDatabaseFile::connection() const
{
    return m_db;
}

bool SessionsDatabaseFile::initDatabase()
{
    if (!openDatabase())
        return false;
    const QString damaged = damage();
    if (!damaged.isEmpty() && (!moveDamagedFileAside(damaged) || !openDatabase()))
        return false;

    const QStringList tables = m_db.tables();
    qCDebug(dcChargingSessions()) << "Tables" << tables;
    if (tables.isEmpty()) {
        if (!executeStatement(QStringLiteral("PRAGMA foreign_keys = ON;"))
                || !executeStatement(QStringLiteral("PRAGMA user_version = %1;").arg(currentSchemaVersion)))
            return false;
    } else {
        readSchemaVersion();
    }
    // A new file has no table yet, so there is nothing to migrate.
    if (!migrateDatabase())
        return false;

    if (!m_db.tables().contains(tableName()) && !createTable(tableName(), schema()))
        return false;
    createEndTimestampIndex(m_db);
    return true;
}

bool SessionsDatabaseFile::openDatabase()
{
    m_db.close();
    keepFilePrivate(m_databaseName);
    if (!m_db.open()) {
        qCWarning(dcChargingSessions()) << "Could not open the charging sessions database" << m_databaseName
                                        << m_db.lastError();
        return false;
    }
    return true;
}

// What SQLite finds wrong with the file, or nothing. The quick check reads
// every page once but leaves out the index contents: a third of a second for
// 200,000 sessions, once per start. A file it cannot even read as a database
// is damaged too. Any other failure (a locked or unreadable file) is no proof
// of damage and goes on to fail as before.
QString SessionsDatabaseFile::damage()
{
    QSqlQuery query(m_db);
    if (!query.exec(QStringLiteral("PRAGMA quick_check(1);")))
        return SqliteResultCode::isDamageError(query.lastError()) ? query.lastError().databaseText() : QString();
    const QString result = query.next() ? query.value(0).toString() : QString();
    return result == QLatin1String("ok") ? QString() : result;
}

// The damaged file and its side files keep their content under a name of
// their own, so whatever can still be rescued from them is there; SQLite must
// not find the side files beside the new store, which would take them for
// its own.
bool SessionsDatabaseFile::moveDamagedFileAside(const QString &damage)
{
    m_db.close();
    const QString target = damagedFileName(m_databaseName);
    for (const QString &suffix : sideFileSuffixes()) {
        const QString source = m_databaseName + suffix;
        if ((suffix.isEmpty() || QFile::exists(source)) && !QFile::rename(source, target + suffix)) {
            qCCritical(dcChargingSessions()) << "The charging sessions database" << m_databaseName << "is damaged ("
                                             << damage << ") and could not be moved to" << target + suffix;
            return false;
        }
    }
    qCCritical(dcChargingSessions()) << "The charging sessions database" << m_databaseName << "is damaged (" << damage
                                     << "); moved it to" << target << "and starting a new one";
    return true;
}

// An unreadable version leaves it at 0, which makes the migration try.
void SessionsDatabaseFile::readSchemaVersion()
{
    QSqlQuery query(m_db);
    const QString statement = QStringLiteral("PRAGMA user_version;");
    if (!query.exec(statement)) {
        qCWarning(dcChargingSessions()) << "Unable to execute SQL query" << statement
                                        << query.lastError().databaseText() << query.lastError().driverText();
    }
    while (query.next()) {
        m_schemaVersion = query.value(QStringLiteral("user_version")).toUInt();
        qCDebug(dcChargingSessions()) << "The current database version is" << m_schemaVersion;
    }
}

bool SessionsDatabaseFile::migrateDatabase()
{
    if (m_schemaVersion > 1)
        return true;
    if (!m_db.tables().contains(tableName()))
        return true;

    const QStringList statements {
        QStringLiteral("ALTER TABLE chargingSessions ADD COLUMN authorizedUsername TEXT;"),
        QStringLiteral("ALTER TABLE chargingSessions ADD COLUMN authorizedDisplayName TEXT;"),
        QStringLiteral("ALTER TABLE chargingSessions ADD COLUMN authorizedTagHash TEXT;"),
        QStringLiteral("ALTER TABLE chargingSessions ADD COLUMN triggerUsername TEXT;"),
        QStringLiteral("ALTER TABLE chargingSessions ADD COLUMN triggerDisplayName TEXT;"),
        QStringLiteral("ALTER TABLE chargingSessions ADD COLUMN triggerSourceName TEXT;"),
        QStringLiteral("PRAGMA user_version = 2;")
    };

    // All or nothing: a migration stopped half way would leave columns that
    // make every later attempt fail on "duplicate column name".
    m_db.transaction();
    for (const QString &statement : statements) {
        QSqlQuery query(m_db);
        if (!query.exec(statement)) {
            qCWarning(dcChargingSessions()) << "Failed to execute migration query" << statement << query.lastError();
            query.finish();
            m_db.rollback();
            return false;
        }
    }
    if (!m_db.commit()) {
        qCWarning(dcChargingSessions()) << "Failed to execute migration query" << "COMMIT" << m_db.lastError();
        m_db.rollback();
        return false;
    }

    m_schemaVersion = currentSchemaVersion;
    return true;
}

bool SessionsDatabaseFile::createTable(const QString &name, const QString &schema)
{
    qCDebug(dcChargingSessions()) << "Creating table" << name << schema;
    const QString statement = QStringLiteral("CREATE TABLE IF NOT EXISTS %1 %2;").arg(name, schema);
    QSqlQuery query(m_db);
    if (!query.exec(statement)) {
        qCWarning(dcChargingSessions()) << "Failed to execute query" << statement << query.lastError();
        return false;
    }
    if (m_db.lastError().isValid()) {
        qCWarning(dcChargingSessions()) << "Could not create table in database." << statement
                                        << m_db.lastError().databaseText() << m_db.lastError().driverText();
        return false;
    }
    return true;
}

bool SessionsDatabaseFile::executeStatement(const QString &statement)
{
    QSqlQuery query(m_db);
    if (!query.exec(statement)) {
        qCWarning(dcChargingSessions()) << "Unable to execute SQL query" << statement
                                        << query.lastError().databaseText() << query.lastError().driverText();
        return false;
    }
    return true;
}

void SessionsDatabaseFile::close()
{
    if (m_db.isOpen())
        m_db.close();
    m_db = QSqlDatabase();
    if (!m_connectionName.isEmpty()) {
        QSqlDatabase::removeDatabase(m_connectionName);
        m_connectionName.clear();
    }
}
