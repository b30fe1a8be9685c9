#include "chargingsessionsdatabase.h"
#include "chargingsessionslogging.h"
#include "databasejob.h"
#include "fetchdatareply.h"
#include "session.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlRecord>
#include <QThreadPool>
#include <QtConcurrent>

#include <cmath>
#include <limits>
#include <utility>

namespace {

const uint currentSchemaVersion = 2;

// The columns a Session is built from, in the order of sessionColumns().
enum SessionColumn {
    SessionColumnId,
    SessionColumnChargerUuid,
    SessionColumnChargerName,
    SessionColumnChargerSerialNumber,
    SessionColumnCarUuid,
    SessionColumnCarName,
    SessionColumnStartTimestamp,
    SessionColumnEndTimestamp,
    SessionColumnLastUpdate,
    SessionColumnSessionEnergy,
    SessionColumnEnergyStart,
    SessionColumnEnergyEnd,
    SessionColumnAuthorizedUsername,
    SessionColumnAuthorizedDisplayName,
    SessionColumnAuthorizedTagHash,
    SessionColumnTriggerUsername,
    SessionColumnTriggerDisplayName,
    SessionColumnTriggerSourceName,
    SessionColumnCount
};

// Enough for every statement text the store builds in practice; the report
// and car queries vary with their filters, so the cache is bounded.
const int maxPreparedQueries = 32;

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

QString thingIdText(const ThingId &thingId)
{
    return thingId.toString(QUuid::WithoutBraces);
}

// carUuid is NOT NULL: an unknown car is stored as empty text.
QString carIdText(const ThingId &carId)
{
    return carId.isNull() ? QStringLiteral("") : thingIdText(carId);
}

// Half away from zero to 4 decimals. A delta that does not fit the 32-bit
// intermediate is not a meter delta at all and comes back as NaN.
double roundedMeterDelta(double delta)
{
    const double scaled = delta * 10000.0;
    const double shifted = scaled + std::copysign(0.5, scaled);
    const double lowest = static_cast<double>(std::numeric_limits<qint32>::min()) - 1.0;
    const double highest = static_cast<double>(std::numeric_limits<qint32>::max()) + 1.0;
    if (!(shifted > lowest && shifted < highest))
        return std::numeric_limits<double>::quiet_NaN();
    return static_cast<qint32>(shifted) / 10000.0;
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

// Columns are looked up by name once per result, not once per row: a report
// can carry thousands of rows.
QList<int> sessionColumns(const QSqlRecord &record)
{
    static const char *const names[] = {
        "id", "chargerUuid", "chargerName", "chargerSerialNumber", "carUuid", "carName", "startTimestamp",
        "endTimestamp", "lastUpdate", "sessionEnergy", "energyStart", "energyEnd", "authorizedUsername",
        "authorizedDisplayName", "authorizedTagHash", "triggerUsername", "triggerDisplayName", "triggerSourceName"
    };
    QList<int> columns;
    columns.reserve(SessionColumnCount);
    for (const char *name : names)
        columns << record.indexOf(QLatin1String(name));
    return columns;
}

// Read straight from the positioned query: a record per row would copy every
// field's description along with its value.
Session sessionFromRow(const QSqlQuery &query, const QList<int> &columns)
{
    const auto value = [&](SessionColumn column) { return query.value(columns.at(column)); };
    const auto text = [&](SessionColumn column) { return value(column).toString(); };
    const auto name = [&](SessionColumn column) { return text(column).remove(QLatin1Char(';')); };
    const auto seconds = [&](SessionColumn column) { return value(column).toLongLong(); };
    const auto energy = [&](SessionColumn column) { return value(column).toDouble(); };

    // Turning seconds into a local date-time consults the system's time zone
    // each time, which costs more than the rest of the row; a finished
    // session's last update is its end, an open one's often its start.
    const qint64 startSeconds = seconds(SessionColumnStartTimestamp);
    const qint64 endSeconds = seconds(SessionColumnEndTimestamp);
    const qint64 lastUpdateSeconds = seconds(SessionColumnLastUpdate);
    const QDateTime start = QDateTime::fromSecsSinceEpoch(startSeconds);
    const QDateTime end = endSeconds == startSeconds ? start : QDateTime::fromSecsSinceEpoch(endSeconds);
    const QDateTime lastUpdate = lastUpdateSeconds == endSeconds ? end
                               : lastUpdateSeconds == startSeconds ? start
                               : QDateTime::fromSecsSinceEpoch(lastUpdateSeconds);

    Session session;
    session.setSessionId(QString::number(seconds(SessionColumnId)));
    session.setChargerUuid(text(SessionColumnChargerUuid));
    session.setChargerName(name(SessionColumnChargerName));
    session.setChargerSerialNumber(name(SessionColumnChargerSerialNumber));
    session.setCarUuid(text(SessionColumnCarUuid));
    session.setCarName(name(SessionColumnCarName));
    session.setStartTimestamp(start);
    session.setEndTimestamp(end);
    session.setLastUpdate(lastUpdate);
    session.setSessionEnergy(energy(SessionColumnSessionEnergy));
    session.setEnergyStart(energy(SessionColumnEnergyStart));
    session.setEnergyEnd(energy(SessionColumnEnergyEnd));
    session.setAuthorizedUsername(name(SessionColumnAuthorizedUsername));
    session.setAuthorizedDisplayName(name(SessionColumnAuthorizedDisplayName));
    session.setAuthorizedTagHash(name(SessionColumnAuthorizedTagHash));
    session.setTriggerUsername(name(SessionColumnTriggerUsername));
    session.setTriggerDisplayName(name(SessionColumnTriggerDisplayName));
    session.setTriggerSourceName(name(SessionColumnTriggerSourceName));
    return session;
}

QList<Session> sessionsFromRows(QSqlQuery *query)
{
    QList<Session> sessions;
    if (!query->next())
        return sessions;
    const QList<int> columns = sessionColumns(query->record());
    do {
        sessions.append(sessionFromRow(*query, columns));
    } while (query->next());
    return sessions;
}

}

ChargingSessionsDatabase::ChargingSessionsDatabase(const QString &databaseName, QObject *parent)
    : QObject(parent),
      m_databaseName(databaseName)
{
    const QDir directory = QFileInfo(databaseName).absoluteDir();
    if (!directory.exists() && !QDir().mkpath(directory.absolutePath())) {
        qCWarning(dcChargingSessions()) << "Unable create storage dir" << directory.absolutePath();
        return;
    }

    m_connectionName = uniqueConnectionName(QFileInfo(databaseName).baseName());
    m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
    m_db.setDatabaseName(databaseName);
    if (!m_db.isValid()) {
        qCWarning(dcChargingSessions()) << "The database is not valid" << m_databaseName;
        return;
    }

    qCDebug(dcChargingSessions()) << "Opening database" << m_databaseName;
    if (!initDatabase()) {
        qCWarning(dcChargingSessions()) << "Failed to initialize the database" << m_databaseName;
        return;
    }

    qCDebug(dcChargingSessions()) << "Database initialized successfully.";
    m_initialized = true;
    connect(&m_jobWatcher, &QFutureWatcher<DatabaseJob *>::finished, this, &ChargingSessionsDatabase::handleJobFinished);
}

ChargingSessionsDatabase::~ChargingSessionsDatabase()
{
    // The queue is driven by hand here, so that nothing else of the event loop
    // runs while the store goes away. Completion handlers may enqueue further
    // jobs (finishSession does); those are drained as well.
    disconnect(&m_jobWatcher, nullptr, this, nullptr);
    while (m_currentJob) {
        qCDebug(dcChargingSessions()) << "Waiting for job to finish... (" << m_jobQueue.count() << "jobs left in queue)";
        m_jobWatcher.waitForFinished();
        handleJobFinished();
    }
    finishPendingReplies();

    qCDebug(dcChargingSessions()) << "Closing Database";
    closeConnection();
}

QString ChargingSessionsDatabase::databaseName() const
{
    return m_databaseName;
}

void ChargingSessionsDatabase::logStartSession(const ThingId &evChargerId, const QString &evChargerName,
                                               const QString &serialNumber, const ThingId &carId, const QString &carName,
                                               const QDateTime &startDateTime, double energyStart,
                                               const QString &authorizedUsername, const QString &authorizedDisplayName,
                                               const QString &authorizedTagHash, const QString &triggerUsername,
                                               const QString &triggerDisplayName, const QString &triggerSourceName)
{
    if (!acceptsWrite("logStartSession"))
        return;

    qCDebug(dcChargingSessions()) << "--> Logging the start of the session in the database";
    const qint64 startSeconds = startDateTime.toSecsSinceEpoch();
    QVariantList bindValues { thingIdText(evChargerId), evChargerName, serialNumber, carIdText(carId), carName,
                              startSeconds, startSeconds, energyStart, 0 };
    bindValues << authorizationValues(authorizedUsername, authorizedDisplayName, authorizedTagHash);
    bindValues << nullWhenEmpty(triggerUsername) << nullWhenEmpty(triggerDisplayName) << nullWhenEmpty(triggerSourceName);

    const QString queryString = QStringLiteral(
        "INSERT OR REPLACE INTO chargingSessions (chargerUuid, chargerName, chargerSerialNumber, carUuid, carName, "
        "startTimestamp, lastUpdate, energyStart, sessionEnergy, authorizedUsername, authorizedDisplayName, "
        "authorizedTagHash, triggerUsername, triggerDisplayName, triggerSourceName) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);");
    enqueueWrite(queryString, bindValues, "Error log session start. Driver error:", [this, evChargerId] {
        // Exact: this runs before the next job can change it.
        qCDebug(dcChargingSessions()) << "Logged successfully new charging session start: session ID" << m_lastInsertId;
        emit databaseSessionAdded(evChargerId, m_lastInsertId);
    });
}

void ChargingSessionsDatabase::logSessionEnergy(uint sessionId, const QDateTime &timestamp, double sessionEnergy)
{
    if (!acceptsWrite("logSessionEnergy"))
        return;

    const QString queryString = QStringLiteral("UPDATE chargingSessions SET lastUpdate = ?, sessionEnergy = ? WHERE id = ?;");
    enqueueWrite(queryString, { timestamp.toSecsSinceEpoch(), sessionEnergy, sessionId },
                 "Error update session energy. Driver error:", [this, sessionId] {
        qCDebug(dcChargingSessions()) << "Updated the session energy successfully in the database with ID" << sessionId;
        emit databaseSessionUpdated(sessionId);
    });
}

void ChargingSessionsDatabase::logTotalEnergyConsumed(uint sessionId, const QDateTime &timestamp, double totalEnergyConsumed)
{
    if (!acceptsWrite("logTotalEnergyConsumed"))
        return;

    const QString queryString = QStringLiteral("UPDATE chargingSessions SET lastUpdate = ?, energyEnd = ? WHERE id = ?;");
    enqueueWrite(queryString, { timestamp.toSecsSinceEpoch(), totalEnergyConsumed, sessionId },
                 "Error update session energy. Driver error:", [this, sessionId] {
        qCDebug(dcChargingSessions()) << "Updated the totlal energy consumed successfully in the database";
        emit databaseSessionUpdated(sessionId);
    });
}

void ChargingSessionsDatabase::setSessionAuthorization(uint sessionId, const QString &authorizedUsername,
                                                       const QString &authorizedDisplayName,
                                                       const QString &authorizedTagHash)
{
    if (!acceptsWrite("setSessionAuthorization"))
        return;

    QVariantList bindValues = authorizationValues(authorizedUsername, authorizedDisplayName, authorizedTagHash);
    bindValues << sessionId;
    const QString queryString = QStringLiteral(
        "UPDATE chargingSessions SET authorizedUsername = ?, authorizedDisplayName = ?, authorizedTagHash = ? WHERE id = ?;");
    enqueueWrite(queryString, bindValues, "Error update session authorization. Driver error:", [this, sessionId] {
        qCDebug(dcChargingSessions()) << "Updated the session authorization successfully in the database with ID" << sessionId;
        emit databaseSessionUpdated(sessionId);
    });
}

void ChargingSessionsDatabase::setSessionActionAttribution(uint sessionId, const QString &triggerUsername,
                                                           const QString &triggerDisplayName,
                                                           const QString &triggerSourceName)
{
    if (!acceptsWrite("setSessionActionAttribution"))
        return;

    if (triggerUsername.isEmpty() && triggerDisplayName.isEmpty() && triggerSourceName.isEmpty()) {
        qCDebug(dcChargingSessions()) << "Not updating session action attribution for session" << sessionId
                                      << "because no attribution is available.";
        return;
    }

    const QVariantList bindValues { nullWhenEmpty(triggerUsername), nullWhenEmpty(triggerDisplayName),
                                    nullWhenEmpty(triggerSourceName), sessionId };
    const QString queryString = QStringLiteral(
        "UPDATE chargingSessions SET triggerUsername = ?, triggerDisplayName = ?, triggerSourceName = ? WHERE id = ?;");
    enqueueWrite(queryString, bindValues, "Error update session action attribution. Driver error:", [this, sessionId] {
        qCDebug(dcChargingSessions()) << "Updated the session action attribution successfully in the database with ID" << sessionId;
        emit databaseSessionUpdated(sessionId);
    });
}

void ChargingSessionsDatabase::finishSession(uint sessionId, const ThingId &carId, const QString &carName,
                                             const QDateTime &endDateTime, double energyEnd)
{
    if (!acceptsWrite("finishSession"))
        return;

    qCDebug(dcChargingSessions()) << "--> Logging the end of session" << sessionId << "in the database";
    FetchDataReply *reply = fetchSession(sessionId);
    connect(reply, &FetchDataReply::finished, this, [=] {
        if (reply->error() != ChargingSessionsManager::ChargingSessionsErrorNoError) {
            qCWarning(dcChargingSessions()) << "Unable to fetch row for session ID" << sessionId;
            return;
        }
        const QList<Session> sessions = reply->sessions();
        if (sessions.isEmpty()) {
            qCWarning(dcChargingSessions()) << "Found no matching session with session ID" << sessionId;
            return;
        }
        writeSessionEnd(sessionId, sessions.first(), carId, carName, endDateTime, energyEnd);
    });
}

FetchDataReply *ChargingSessionsDatabase::fetchSession(uint sessionId)
{
    const QString queryString = QStringLiteral("SELECT * FROM chargingSessions WHERE id = ?;");
    qCDebug(dcChargingSessions()) << queryString;
    return enqueueRead("fetchSession", queryString, { sessionId }, [queryString](DatabaseJob *job) {
        qCWarning(dcChargingSessions()) << "Could read report from database." << queryString
                                        << job->error().databaseText() << job->error().driverText();
    });
}

FetchDataReply *ChargingSessionsDatabase::fetchOpenSessions()
{
    const QString queryString = QStringLiteral("SELECT * FROM chargingSessions WHERE endTimestamp IS NULL;");
    qCDebug(dcChargingSessions()) << queryString;
    return enqueueRead("fetchOpenSessions", queryString, {}, [](DatabaseJob *job) {
        qCWarning(dcChargingSessions()) << "Could not read open sessions from database."
                                        << job->error().databaseText() << job->error().driverText();
    });
}

FetchDataReply *ChargingSessionsDatabase::fetchReportSessions(const QList<ThingId> &thingIds, bool byCharger,
                                                              const QDateTime &start, const QDateTime &end)
{
    QVariantList bindValues;
    const QString queryString = reportQuery(thingIds, byCharger, start, end, &bindValues);
    return enqueueRead("fetchReportSessions", queryString, bindValues, [](DatabaseJob *job) {
        qCWarning(dcChargingSessions()) << "Could not read report sessions from database." << job->error();
    });
}

FetchDataReply *ChargingSessionsDatabase::fetchCarSessions(const ThingId &carId, const QDateTime &start,
                                                           const QDateTime &end, const QString &authorizedUsername,
                                                           const QString &triggerUsername,
                                                           const QString &authorizedTagHash)
{
    QVariantList bindValues;
    const QString queryString = carQuery(carId, start, end, authorizedUsername, triggerUsername, authorizedTagHash,
                                         &bindValues);
    qCDebug(dcChargingSessions()) << queryString;
    return enqueueRead("fetchCarSessions", queryString, bindValues, [queryString](DatabaseJob *job) {
        qCWarning(dcChargingSessions()) << "Could read report from database." << queryString
                                        << job->error().databaseText() << job->error().driverText();
    });
}

bool ChargingSessionsDatabase::wipeDatabase()
{
    qCDebug(dcChargingSessions()) << "Wipe all database entries from" << m_databaseName;
    // The connection belongs to the running job until the queue is empty.
    if (m_currentJob || !m_jobQueue.isEmpty()) {
        qCWarning(dcChargingSessions()) << "Cannot wipe the database while jobs are queued:" << m_databaseName;
        return false;
    }

    const QString statement = QStringLiteral("DELETE FROM chargingSessions;");
    // A query on a handle that is not open would fall back to the process's
    // default connection.
    if (!m_db.isOpen()) {
        qCWarning(dcChargingSessions()) << "Unable to execute SQL query" << statement << "The database is not open:" << m_databaseName;
        return false;
    }
    m_preparedQueries.clear();
    if (!executeStatement(statement))
        return false;
    if (m_db.lastError().isValid()) {
        qCWarning(dcChargingSessions()) << "Could not delete all charging session." << m_db.lastError().databaseText()
                                        << m_db.lastError().driverText();
        return false;
    }

    m_initialized = false;
    closeConnection();
    QFile file(m_databaseName);
    if (file.exists() && !file.remove()) {
        qCWarning(dcChargingSessions()) << "Could not delete database file" << m_databaseName;
        return false;
    }
    return true;
}

void ChargingSessionsDatabase::enqueJob(DatabaseJob *job)
{
    if (!m_initialized) {
        qCWarning(dcChargingSessions()) << "Dropping a job because the database is not initialized:" << job->queryString();
        delete job;
        return;
    }

    m_jobQueue.enqueue(job);
    qCDebug(dcChargingSessions()).nospace() << "Scheduled job at position " << m_jobQueue.count() - 1 << " ("
                                            << m_jobQueue.count() << " jobs in the queue)";
    processQueue();
}

void ChargingSessionsDatabase::processQueue()
{
    if (!m_initialized || m_jobQueue.isEmpty() || m_currentJob)
        return;

    DatabaseJob *job = m_jobQueue.dequeue();
    qCDebug(dcChargingSessions()).nospace() << "Processing DB queue. (" << m_jobQueue.count() << " jobs left in queue)";
    job->setStartTimestamp(QDateTime::currentMSecsSinceEpoch());
    m_currentJob = job;
    m_jobWatcher.setFuture(QtConcurrent::run(QThreadPool::globalInstance(), [this, job] { return runJob(job); }));
}

void ChargingSessionsDatabase::handleJobFinished()
{
    DatabaseJob *job = m_currentJob;
    if (!job)
        return;

    emit job->finished();
    // Untaken when the read's reply was deleted before its job ran.
    m_fetchedSessions.clear();
    const qint64 duration = QDateTime::currentMSecsSinceEpoch() - job->startTimestamp();
    // Deleted now rather than later: the job holds a handle of the connection,
    // which must be gone before the connection can be removed.
    delete job;
    m_currentJob = nullptr;
    qCDebug(dcChargingSessions()) << "DB job finished (Duration" << duration << "ms)";
    processQueue();
}

bool ChargingSessionsDatabase::initDatabase()
{
    m_db.close();
    if (!m_db.open()) {
        qCWarning(dcChargingSessions()) << "Could not open the charging sessions database" << m_databaseName
                                        << m_db.lastError();
        return false;
    }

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

// An unreadable version leaves it at 0, which makes the migration try.
void ChargingSessionsDatabase::readSchemaVersion()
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

bool ChargingSessionsDatabase::migrateDatabase()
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

bool ChargingSessionsDatabase::createTable(const QString &name, const QString &schema)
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

bool ChargingSessionsDatabase::executeStatement(const QString &statement)
{
    QSqlQuery query(m_db);
    if (!query.exec(statement)) {
        qCWarning(dcChargingSessions()) << "Unable to execute SQL query" << statement
                                        << query.lastError().databaseText() << query.lastError().driverText();
        return false;
    }
    return true;
}

void ChargingSessionsDatabase::closeConnection()
{
    m_preparedQueries.clear();
    if (m_db.isOpen())
        m_db.close();
    m_db = QSqlDatabase();
    if (!m_connectionName.isEmpty()) {
        QSqlDatabase::removeDatabase(m_connectionName);
        m_connectionName.clear();
    }
}

DatabaseJob *ChargingSessionsDatabase::runJob(DatabaseJob *job)
{
    QSqlQuery *query = preparedQuery(job);
    if (!query) {
        m_lastInsertId = 0;
        return job;
    }

    const QVariantList bindValues = job->bindValues();
    for (int i = 0; i < bindValues.count(); ++i)
        query->bindValue(i, bindValues.at(i));
    query->exec();
    job->setError(query->lastError());
    job->setExecutedQuery(query->executedQuery());
    m_fetchedSessions = job->error().isValid() ? QList<Session>() : sessionsFromRows(query);
    m_lastInsertId = query->lastInsertId().toUInt();
    // Resets the statement, so a reused SELECT holds no read lock meanwhile.
    query->finish();
    return job;
}

QSqlQuery *ChargingSessionsDatabase::preparedQuery(DatabaseJob *job)
{
    auto cached = m_preparedQueries.find(job->queryString());
    if (cached != m_preparedQueries.end())
        return &cached.value();

    QSqlQuery query(job->connection());
    query.setForwardOnly(true);
    if (!query.prepare(job->queryString())) {
        job->setError(query.lastError());
        job->setExecutedQuery(job->queryString());
        return nullptr;
    }
    if (m_preparedQueries.count() >= maxPreparedQueries)
        m_preparedQueries.clear();
    return &m_preparedQueries.insert(job->queryString(), query).value();
}

bool ChargingSessionsDatabase::acceptsWrite(const char *operation) const
{
    if (m_initialized)
        return true;
    qCWarning(dcChargingSessions()) << "Ignoring" << operation << "because the database is not initialized:" << m_databaseName;
    return false;
}

void ChargingSessionsDatabase::enqueueWrite(const QString &queryString, const QVariantList &bindValues,
                                            const char *errorMessage, const std::function<void()> &onSuccess)
{
    qCDebug(dcChargingSessions()) << queryString;
    DatabaseJob *job = new DatabaseJob(m_db, queryString, bindValues);
    connect(job, &DatabaseJob::finished, this, [job, errorMessage, onSuccess] {
        const QSqlError error = job->error();
        if (error.isValid()) {
            qCWarning(dcChargingSessions()) << errorMessage << error.driverText() << "Database error:" << error.databaseText();
            return;
        }
        onSuccess();
    });
    enqueJob(job);
}

FetchDataReply *ChargingSessionsDatabase::enqueueRead(const char *operation, const QString &queryString,
                                                      const QVariantList &bindValues,
                                                      const std::function<void(DatabaseJob *)> &logFailure)
{
    if (!m_initialized)
        return failedRead(operation);

    FetchDataReply *reply = new FetchDataReply(this);
    DatabaseJob *job = new DatabaseJob(m_db, queryString, bindValues);
    connect(job, &DatabaseJob::finished, reply, [this, job, reply, logFailure] {
        if (job->error().isValid()) {
            logFailure(job);
            reply->finish(ChargingSessionsManager::ChargingSessionsErrorInternalError);
            return;
        }
        reply->m_sessions = std::exchange(m_fetchedSessions, QList<Session>());
        reply->finish();
    });
    enqueJob(job);
    return reply;
}

FetchDataReply *ChargingSessionsDatabase::failedRead(const char *operation)
{
    qCWarning(dcChargingSessions()) << "Failing" << operation << "because the database is not initialized:" << m_databaseName;
    FetchDataReply *reply = new FetchDataReply(this);
    // Callers connect to finished() after this returns, so the failure is
    // delivered on a later event-loop turn.
    QMetaObject::invokeMethod(reply, [reply] {
        if (!reply->isFinished())
            reply->finish(ChargingSessionsManager::ChargingSessionsErrorInternalError);
    }, Qt::QueuedConnection);
    return reply;
}

void ChargingSessionsDatabase::finishPendingReplies()
{
    // Only failed reads of an uninitialized store can still be pending here;
    // their callers get the failure rather than a silently deleted reply.
    const QList<FetchDataReply *> replies = findChildren<FetchDataReply *>(QString(), Qt::FindDirectChildrenOnly);
    for (FetchDataReply *reply : replies) {
        if (!reply->isFinished())
            reply->finish(ChargingSessionsManager::ChargingSessionsErrorInternalError);
    }
}

void ChargingSessionsDatabase::writeSessionEnd(uint sessionId, const Session &session, const ThingId &carId,
                                               const QString &carName, const QDateTime &endDateTime, double energyEnd)
{
    const qint64 endSeconds = endDateTime.toSecsSinceEpoch();
    const QVariantList bindValues { endSeconds, carIdText(carId), carName.isNull() ? QStringLiteral("") : carName,
                                    endSeconds, energyEnd, sessionEnergyAtEnd(session, energyEnd), sessionId };
    const QString queryString = QStringLiteral(
        "UPDATE chargingSessions SET lastUpdate = ?, carUuid = ?, carName = ?, endTimestamp = ?, energyEnd = ?, "
        "sessionEnergy = ? WHERE id = ?;");
    enqueueWrite(queryString, bindValues, "Error log session end. Driver error:", [this, sessionId] {
        qCDebug(dcChargingSessions()) << "Logged successfully the end of the charging session with ID" << sessionId;
        emit databaseSessionUpdated(sessionId);
        emit databaseSessionFinished(sessionId);
    });
}

double ChargingSessionsDatabase::sessionEnergyAtEnd(const Session &session, double energyEnd)
{
    const double storedEnergy = session.sessionEnergy();
    const double fallback = storedEnergy >= 0.001 ? storedEnergy : 0.0;
    const double energyStart = session.energyStart();
    if (energyEnd == 0.0 || energyStart == 0.0)
        return fallback;

    const double delta = roundedMeterDelta(energyEnd - energyStart);
    if (delta >= 0.001) {
        qCDebug(dcChargingSessions()) << "Calculated session energy from start:" << energyStart << "end:" << energyEnd
                                      << "=" << delta << "kWh";
        return delta;
    }
    qCDebug(dcChargingSessions()) << "Ignoring invalid meter delta from start:" << energyStart << "end:" << energyEnd
                                  << "=" << delta << "kWh";
    return fallback;
}

QVariant ChargingSessionsDatabase::nullWhenEmpty(const QString &value)
{
    return value.isEmpty() ? QVariant(QMetaType::fromType<QString>()) : QVariant(value);
}

// Without a username there is no authorization to record, whatever the display
// name and tag hash hold.
QVariantList ChargingSessionsDatabase::authorizationValues(const QString &username, const QString &displayName,
                                                           const QString &tagHash)
{
    if (username.isEmpty())
        return { nullWhenEmpty(QString()), nullWhenEmpty(QString()), nullWhenEmpty(QString()) };
    return { nullWhenEmpty(username), nullWhenEmpty(displayName), nullWhenEmpty(tagHash) };
}

QString ChargingSessionsDatabase::reportQuery(const QList<ThingId> &thingIds, bool byCharger, const QDateTime &start,
                                              const QDateTime &end, QVariantList *bindValues)
{
    QStringList conditions { QStringLiteral("endTimestamp IS NOT NULL") };
    if (start.isValid()) {
        conditions << QStringLiteral("endTimestamp >= ?");
        *bindValues << start.toSecsSinceEpoch();
    }
    if (end.isValid()) {
        conditions << QStringLiteral("endTimestamp < ?");
        *bindValues << end.toSecsSinceEpoch();
    }
    if (!thingIds.isEmpty()) {
        QStringList placeholders;
        for (const ThingId &thingId : thingIds) {
            placeholders << QStringLiteral("?");
            *bindValues << thingIdText(thingId);
        }
        conditions << QStringLiteral("%1 IN (%2)").arg(byCharger ? QStringLiteral("chargerUuid") : QStringLiteral("carUuid"),
                                                        placeholders.join(QStringLiteral(", ")));
    }
    return QStringLiteral("SELECT * FROM chargingSessions WHERE %1 ORDER BY endTimestamp DESC;")
            .arg(conditions.join(QStringLiteral(" AND ")));
}

QString ChargingSessionsDatabase::carQuery(const ThingId &carId, const QDateTime &start, const QDateTime &end,
                                           const QString &authorizedUsername, const QString &triggerUsername,
                                           const QString &authorizedTagHash, QVariantList *bindValues)
{
    QStringList conditions { QStringLiteral("endTimestamp IS NOT NULL") };
    const auto addCondition = [&](const QString &condition, const QVariant &value) {
        conditions << condition;
        *bindValues << value;
    };
    if (!carId.isNull())
        addCondition(QStringLiteral("carUuid = ?"), thingIdText(carId));
    if (!authorizedUsername.isEmpty())
        addCondition(QStringLiteral("authorizedUsername = ?"), authorizedUsername);
    if (!triggerUsername.isEmpty())
        addCondition(QStringLiteral("triggerUsername = ?"), triggerUsername);
    if (!authorizedTagHash.isEmpty())
        addCondition(QStringLiteral("authorizedTagHash = ?"), authorizedTagHash);
    // Overlap: a session counts when any part of it lies in the range.
    if (end.isValid())
        addCondition(QStringLiteral("startTimestamp <= ?"), end.toSecsSinceEpoch());
    if (start.isValid())
        addCondition(QStringLiteral("endTimestamp >= ?"), start.toSecsSinceEpoch());
    return QStringLiteral("SELECT * FROM chargingSessions WHERE %1 ORDER BY startTimestamp DESC;")
            .arg(conditions.join(QStringLiteral(" AND ")));
}
