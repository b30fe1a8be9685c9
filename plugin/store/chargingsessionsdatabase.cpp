#include "chargingsessionsdatabase.h"
#include "chargingsessionslogging.h"
#include "databasejob.h"
#include "fetchdatareply.h"
#include "session.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSqlError>
#include <QSqlResult>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent>

#include <sqlite3.h>

#include <array>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const uint currentSchemaVersion = 2;

// The columns a Session is built from, in the order of SessionRows' names.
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

int primaryResultCode(const QSqlError &error)
{
    // Extended result codes keep the primary code in their low byte.
    return error.nativeErrorCode().toInt() & 0xff;
}

bool isDiskFullError(const QSqlError &error)
{
    return primaryResultCode(error) == SQLITE_FULL;
}

// Another connection holds the file (a backup, a user's sqlite3 shell): the
// statement did nothing and can be tried again as it is.
bool isLockedError(const QSqlError &error)
{
    const int code = primaryResultCode(error);
    return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

// The first pause after a refusal, and the longest; SQLite's own busy timeout
// of 5 s comes on top of each try.
const int firstLockedPauseMs = 100;
const int longestLockedPauseMs = 10000;
// How often a wait that goes on is reported again.
const qint64 lockedWarningIntervalSecs = 60;
// A store going away waits this long for a locked file before it gives up
// on the statements still queued: a shutdown must not hang on another
// process. Restart recovery closes the sessions they would have closed.
const qint64 shutdownLockedWaitMs = 30000;

bool isDamageError(const QSqlError &error)
{
    const int code = primaryResultCode(error);
    return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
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

// Local date-times for the rows of one read. Qt 6.4 re-reads the system's
// time zone (tzset(), which stat()s /etc/localtime when TZ is unset) for every
// local date-time it creates, which cost more than the rest of a row. Here the
// zone is read once per read, and each value gets the offset localtime_r()
// (which does not re-read it) finds for it: the same instant, the same local
// date and time as Qt's own local date-time.
class LocalDateTimes
{
public:
    LocalDateTimes()
    {
        tzset();
    }

    QDateTime fromSecsSinceEpoch(qint64 seconds)
    {
        // Before 1970 Qt's local time departs from the C library's in places
        // (wartime offsets); such values keep Qt's own conversion.
        int offset = 0;
        if (seconds < 0 || !localOffset(seconds, &offset))
            return QDateTime::fromSecsSinceEpoch(seconds);
        return QDateTime::fromSecsSinceEpoch(seconds, Qt::OffsetFromUTC, offset);
    }

private:
    // Today's zones change their offset on a quarter hour. A quarter whose
    // first and last second differ (or an older zone rule that changes
    // within one) is looked up second by second.
    static const qint64 bucketSeconds = 15 * 60;
    static const int bucketCount = 64;
    struct Bucket
    {
        qint64 index = -1;
        int offset = 0;
        bool uniform = false;
    };

    static bool systemOffset(qint64 seconds, int *offset)
    {
        const time_t time = time_t(seconds);
        tm local {};
        if (qint64(time) != seconds || !localtime_r(&time, &local))
            return false;
        *offset = int(local.tm_gmtoff);
        return true;
    }

    bool localOffset(qint64 seconds, int *offset)
    {
        const qint64 index = seconds / bucketSeconds;
        Bucket &bucket = m_buckets[size_t(index % bucketCount)];
        if (bucket.index != index) {
            int last = 0;
            bucket.index = index;
            bucket.uniform = systemOffset(index * bucketSeconds, &bucket.offset)
                    && systemOffset(index * bucketSeconds + bucketSeconds - 1, &last) && bucket.offset == last;
        }
        if (bucket.uniform) {
            *offset = bucket.offset;
            return true;
        }
        return systemOffset(seconds, offset);
    }

    std::array<Bucket, bucketCount> m_buckets {};
};

// The text of one column, row after row. Most rows of a report repeat the
// names of the row before; those share one string instead of a copy each.
class TextColumn
{
public:
    // Text columns that are NULL read as a null string, stored empty text as
    // an empty one, as the driver's values did.
    const QString &read(sqlite3_stmt *statement, int column, bool dropSemicolons)
    {
        const char *data = column < 0 ? nullptr : reinterpret_cast<const char *>(sqlite3_column_text(statement, column));
        if (!data) {
            m_bytes.clear();
            m_null = true;
            m_text = QString();
            return m_text;
        }
        const size_t size = size_t(sqlite3_column_bytes(statement, column));
        if (!m_null && m_bytes.size() == size && std::memcmp(m_bytes.data(), data, size) == 0)
            return m_text;
        m_bytes.assign(data, size);
        m_null = false;
        m_text = QString::fromUtf8(data, qsizetype(size));
        if (dropSemicolons && std::memchr(data, ';', size))
            m_text.remove(QLatin1Char(';'));
        return m_text;
    }

private:
    std::string m_bytes;
    bool m_null = true;
    QString m_text;
};

// The rows of an executed SELECT, read straight from its statement: the
// driver's way turns every column into a QVariant (and all text into UTF-16
// within SQLite) before a Session is built from it.
class SessionRows
{
public:
    explicit SessionRows(sqlite3_stmt *statement)
        : m_statement(statement)
    {
        // Columns are looked up by name once per result, not once per row.
        static const char *const names[] = {
            "id", "chargerUuid", "chargerName", "chargerSerialNumber", "carUuid", "carName", "startTimestamp",
            "endTimestamp", "lastUpdate", "sessionEnergy", "energyStart", "energyEnd", "authorizedUsername",
            "authorizedDisplayName", "authorizedTagHash", "triggerUsername", "triggerDisplayName", "triggerSourceName"
        };
        static_assert(sizeof(names) / sizeof(names[0]) == SessionColumnCount, "one name per column");
        m_columns.fill(-1);
        const int count = sqlite3_column_count(statement);
        for (int column = 0; column < count; ++column) {
            const char *name = sqlite3_column_name(statement, column);
            for (int i = 0; i < SessionColumnCount; ++i) {
                if (name && m_columns[size_t(i)] < 0 && qstricmp(name, names[i]) == 0)
                    m_columns[size_t(i)] = column;
            }
        }
    }

    // The row the statement stands on.
    Session session()
    {
        const auto integer = [this](SessionColumn column) -> qint64 {
            const int index = m_columns[size_t(column)];
            return index < 0 ? 0 : sqlite3_column_int64(m_statement, index);
        };
        const auto energy = [this](SessionColumn column) {
            const int index = m_columns[size_t(column)];
            return index < 0 ? 0.0 : sqlite3_column_double(m_statement, index);
        };
        const auto text = [this](SessionColumn column) -> const QString & {
            return m_texts[size_t(column)].read(m_statement, m_columns[size_t(column)], false);
        };
        const auto name = [this](SessionColumn column) -> const QString & {
            return m_texts[size_t(column)].read(m_statement, m_columns[size_t(column)], true);
        };

        // A finished session's last update is its end, an open one's often
        // its start: those share one date-time.
        const qint64 startSeconds = integer(SessionColumnStartTimestamp);
        const qint64 endSeconds = integer(SessionColumnEndTimestamp);
        const qint64 lastUpdateSeconds = integer(SessionColumnLastUpdate);
        const QDateTime start = m_dateTimes.fromSecsSinceEpoch(startSeconds);
        const QDateTime end = endSeconds == startSeconds ? start : m_dateTimes.fromSecsSinceEpoch(endSeconds);
        const QDateTime lastUpdate = lastUpdateSeconds == endSeconds ? end
                                   : lastUpdateSeconds == startSeconds ? start
                                   : m_dateTimes.fromSecsSinceEpoch(lastUpdateSeconds);

        Session session;
        session.setSessionId(QString::number(integer(SessionColumnId)));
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

private:
    sqlite3_stmt *m_statement;
    std::array<int, SessionColumnCount> m_columns {};
    std::array<TextColumn, SessionColumnCount> m_texts;
    LocalDateTimes m_dateTimes;
};

sqlite3_stmt *statementOf(const QSqlQuery &query)
{
    const QVariant handle = query.result() ? query.result()->handle() : QVariant();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3_stmt*") != 0)
        return nullptr;
    return *static_cast<sqlite3_stmt *const *>(handle.constData());
}

// The sessions of an executed statement; none for one that yields no rows (a
// write). A row that cannot be fetched fails the whole read, as a failed
// statement does, rather than handing back the rows before it as if they
// were all.
QList<Session> sessionsFromRows(QSqlQuery *query, QSqlError *error)
{
    QList<Session> sessions;
    // The driver has stepped onto the first row while executing; next() hands
    // it out without stepping again, so the statement stands on it.
    if (!query->next())
        return sessions;
    sqlite3_stmt *statement = statementOf(*query);
    if (!statement) {
        *error = QSqlError(QStringLiteral("Unable to fetch row"), QStringLiteral("No SQLite statement handle"),
                           QSqlError::StatementError);
        return sessions;
    }
    SessionRows rows(statement);
    int result = SQLITE_ROW;
    do {
        sessions.append(rows.session());
    } while ((result = sqlite3_step(statement)) == SQLITE_ROW);
    if (result != SQLITE_DONE) {
        *error = QSqlError(QStringLiteral("Unable to fetch row"),
                           QString::fromUtf8(sqlite3_errmsg(sqlite3_db_handle(statement))),
                           QSqlError::ConnectionError, QString::number(result));
        return QList<Session>();
    }
    return sessions;
}

}

ChargingSessionsDatabase::ChargingSessionsDatabase(const QString &databaseName, QObject *parent)
    : QObject(parent),
      m_databaseName(databaseName)
{
    m_sessionEndRetryTimer.setSingleShot(true);
    m_sessionEndRetryTimer.setInterval(60000);
    connect(&m_sessionEndRetryTimer, &QTimer::timeout, this, &ChargingSessionsDatabase::onSessionEndRetryTimeout);
    m_lockedRetryTimer.setSingleShot(true);
    connect(&m_lockedRetryTimer, &QTimer::timeout, this, &ChargingSessionsDatabase::onLockedRetryTimeout);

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
    // Deleted from a completion handler: the jobs behind that one are still
    // to run.
    m_completingJob = false;
    m_jobsHeld = false;
    QElapsedTimer shutdown;
    shutdown.start();
    do {
        m_lockedRetryTimer.stop();
        processQueue();
        while (m_currentJob) {
            qCDebug(dcChargingSessions()) << "Waiting for job to finish... (" << m_jobQueue.count() << "jobs left in queue)";
            m_jobWatcher.waitForFinished();
            handleJobFinished();
        }
    } while (waitForLockedFileAtShutdown(shutdown));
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
    }, [this, evChargerId](const QSqlError &) {
        emit databaseSessionStartFailed(evChargerId);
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
    }, {}, sessionId);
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
    }, {}, sessionId);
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

    dropReplacedUpdate(job);
    m_jobQueue.enqueue(job);
    m_jobQueuePeak = qMax(m_jobQueuePeak, int(m_jobQueue.count()));
    qCDebug(dcChargingSessions()).nospace() << "Scheduled job at position " << m_jobQueue.count() - 1 << " ("
                                            << m_jobQueue.count() << " jobs in the queue)";
    processQueue();
}

// A backlog of readings must not grow with every reading: a newer value of a
// row replaces the older one still waiting, and takes its turn at the tail.
// Only updates of readings may stand between them (of any row; the newer one
// still comes last, so the row's last update is the same), never a read or
// another write, so whatever reads or writes that row sees what it would
// have seen.
void ChargingSessionsDatabase::dropReplacedUpdate(const DatabaseJob *job)
{
    if (job->replaceableRow() == 0)
        return;
    for (auto waiting = m_jobQueue.end(); waiting != m_jobQueue.begin();) {
        --waiting;
        DatabaseJob *candidate = *waiting;
        if (candidate->replaceableRow() == 0)
            return;
        if (candidate->replaceableRow() == job->replaceableRow() && candidate->queryString() == job->queryString()) {
            qCDebug(dcChargingSessions()) << "A newer update of session" << job->replaceableRow()
                                          << "replaces the one still waiting";
            m_jobQueue.erase(waiting);
            delete candidate;
            return;
        }
    }
}

void ChargingSessionsDatabase::holdJobs(bool held)
{
    m_jobsHeld = held;
    processQueue();
}

int ChargingSessionsDatabase::jobQueuePeak() const
{
    return m_jobQueuePeak;
}

void ChargingSessionsDatabase::processQueue()
{
    if (!m_initialized || m_jobQueue.isEmpty() || m_currentJob || m_completingJob || m_jobsHeld
            || m_lockedRetryTimer.isActive()) {
        return;
    }

    DatabaseJob *job = m_jobQueue.dequeue();
    qCDebug(dcChargingSessions()).nospace() << "Processing DB queue. (" << m_jobQueue.count() << " jobs left in queue)";
    job->setStartTimestamp(QDateTime::currentMSecsSinceEpoch());
    m_currentJob = job;
    m_jobWatcher.setFuture(QtConcurrent::run(QThreadPool::globalInstance(), [this, job] { return runJob(job); }));
}

void ChargingSessionsDatabase::handleJobFinished()
{
    // The job stops being current before its completion runs: a handler that
    // deletes the store then finds no job for the destructor to complete a
    // second time. It is deleted here, when its completion is over, and not
    // later: it holds no handle of the connection then, and the connection
    // may be removed.
    std::unique_ptr<DatabaseJob> job(std::exchange(m_currentJob, nullptr));
    if (!job)
        return;
    if (isLockedError(job->error())) {
        retryWhenUnlocked(job.release());
        return;
    }
    noteUnlocked(job.get());
    job->releaseConnection();

    const QPointer<ChargingSessionsDatabase> alive(this);
    m_completingJob = true;
    emit job->finished();
    if (!alive)
        return;
    m_completingJob = false;

    const qint64 duration = QDateTime::currentMSecsSinceEpoch() - job->startTimestamp();
    qCDebug(dcChargingSessions()) << "DB job finished (Duration" << duration << "ms)";
    processQueue();
}

// Written or read later is better than never: the statement stays at the
// head of the queue, and everything behind it waits with it, so the order of
// the statements holds.
void ChargingSessionsDatabase::retryWhenUnlocked(DatabaseJob *job)
{
    const QDateTime now = QDateTime::currentDateTime();
    int pause = firstLockedPauseMs;
    if (!m_lockedSince.isValid()) {
        m_lockedSince = now;
    } else {
        pause = qMin(longestLockedPauseMs, qMax(firstLockedPauseMs, m_lockedRetryTimer.interval() * 2));
    }
    if (!m_lockedWarnedAt.isValid() || m_lockedWarnedAt.secsTo(now) >= lockedWarningIntervalSecs) {
        m_lockedWarnedAt = now;
        qCWarning(dcChargingSessions()) << "The sessions file is locked by another process:" << job->queryString()
                                        << "waits since" << m_lockedSince.toString(Qt::ISODate)
                                        << "with" << m_jobQueue.count() << "statements behind it."
                                        << job->error().databaseText();
    }
    job->setError(QSqlError());
    job->setSessions(QList<Session>());
    m_jobQueue.prepend(job);
    m_lockedRetryTimer.start(pause);
}

void ChargingSessionsDatabase::noteUnlocked(DatabaseJob *job)
{
    if (!m_lockedSince.isValid())
        return;
    qCInfo(dcChargingSessions()) << "The statement" << job->queryString() << "went through after waiting since"
                                 << m_lockedSince.toString(Qt::ISODate) << "for the locked sessions file";
    m_lockedSince = QDateTime();
    m_lockedWarnedAt = QDateTime();
}

void ChargingSessionsDatabase::onLockedRetryTimeout()
{
    processQueue();
}

// True when a statement still waits for the file and there is time left to
// try it again.
bool ChargingSessionsDatabase::waitForLockedFileAtShutdown(const QElapsedTimer &shutdown)
{
    if (!m_lockedRetryTimer.isActive() || m_jobQueue.isEmpty())
        return false;
    if (shutdown.elapsed() >= shutdownLockedWaitMs) {
        qCCritical(dcChargingSessions()) << "The sessions file is still locked by another process; giving up on"
                                         << m_jobQueue.count() << "statements at shutdown, waiting since"
                                         << m_lockedSince.toString(Qt::ISODate);
        qDeleteAll(m_jobQueue);
        m_jobQueue.clear();
        return false;
    }
    QThread::msleep(ulong(qMax(0, m_lockedRetryTimer.remainingTime())));
    return true;
}

bool ChargingSessionsDatabase::initDatabase()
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

bool ChargingSessionsDatabase::openDatabase()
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
QString ChargingSessionsDatabase::damage()
{
    QSqlQuery query(m_db);
    if (!query.exec(QStringLiteral("PRAGMA quick_check(1);")))
        return isDamageError(query.lastError()) ? query.lastError().databaseText() : QString();
    const QString result = query.next() ? query.value(0).toString() : QString();
    return result == QLatin1String("ok") ? QString() : result;
}

// The damaged file and its side files keep their content under a name of
// their own, so whatever can still be rescued from them is there; SQLite must
// not find the side files beside the new store, which would take them for
// its own.
bool ChargingSessionsDatabase::moveDamagedFileAside(const QString &damage)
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
    if (!job->error().isValid()) {
        QSqlError fetchError;
        job->setSessions(sessionsFromRows(query, &fetchError));
        if (fetchError.isValid())
            job->setError(fetchError);
    }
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
                                            const char *errorMessage, const std::function<void()> &onSuccess,
                                            const std::function<void(const QSqlError &)> &onFailure,
                                            uint replaceableRow)
{
    qCDebug(dcChargingSessions()) << queryString;
    DatabaseJob *job = new DatabaseJob(m_db, queryString, bindValues);
    job->setReplaceableRow(replaceableRow);
    connect(job, &DatabaseJob::finished, this, [job, errorMessage, onSuccess, onFailure] {
        const QSqlError error = job->error();
        if (error.isValid()) {
            qCWarning(dcChargingSessions()) << errorMessage << error.driverText() << "Database error:" << error.databaseText();
            if (onFailure)
                onFailure(error);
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
    connect(job, &DatabaseJob::finished, reply, [job, reply, logFailure] {
        if (job->error().isValid()) {
            logFailure(job);
            reply->finish(ChargingSessionsManager::ChargingSessionsErrorInternalError);
            return;
        }
        reply->m_sessions = job->sessions();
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
    // The car is written again at the end because its assignment may only be
    // known by then. Not knowing it at the end (the energy manager away, the
    // assignment removed) must not erase the car the row recorded at its start.
    QString carText = carIdText(carId);
    QString carNameText = carName.isNull() ? QStringLiteral("") : carName;
    if (carId.isNull() && !session.carUuid().isEmpty()) {
        qCDebug(dcChargingSessions()) << "No car known at the end of session" << sessionId
                                      << "- keeping the car recorded at its start" << session.carUuid();
        carText = session.carUuid();
        carNameText = session.carName();
    }
    const QVariantList bindValues { endSeconds, carText, carNameText, endSeconds, energyEnd,
                                    sessionEnergyAtEnd(session, energyEnd), sessionId };
    enqueueSessionEnd(sessionId, bindValues);
}

// The end of a session is written once; nothing writes it again later. So an
// end refused by a full disk is kept and written again, with the values of
// its unplug, until there is room.
void ChargingSessionsDatabase::enqueueSessionEnd(uint sessionId, const QVariantList &bindValues)
{
    const QString queryString = QStringLiteral(
        "UPDATE chargingSessions SET lastUpdate = ?, carUuid = ?, carName = ?, endTimestamp = ?, energyEnd = ?, "
        "sessionEnergy = ? WHERE id = ?;");
    const auto onSuccess = [this, sessionId] {
        qCDebug(dcChargingSessions()) << "Logged successfully the end of the charging session with ID" << sessionId;
        m_refusedSessionEnds.remove(sessionId);
        const QPointer<ChargingSessionsDatabase> alive(this);
        emit databaseSessionUpdated(sessionId);
        if (alive)
            emit databaseSessionFinished(sessionId);
    };
    const auto onFailure = [this, sessionId, bindValues](const QSqlError &error) {
        if (!isDiskFullError(error))
            return;
        m_refusedSessionEnds.insert(sessionId, bindValues);
        if (!m_sessionEndRetryTimer.isActive())
            m_sessionEndRetryTimer.start();
    };
    enqueueWrite(queryString, bindValues, "Error log session end. Driver error:", onSuccess, onFailure);
}

void ChargingSessionsDatabase::onSessionEndRetryTimeout()
{
    const QHash<uint, QVariantList> refused = std::exchange(m_refusedSessionEnds, {});
    for (auto end = refused.cbegin(); end != refused.cend(); ++end) {
        qCInfo(dcChargingSessions()) << "Writing again the end of session" << end.key()
                                     << "that a full disk refused";
        enqueueSessionEnd(end.key(), end.value());
    }
}

void ChargingSessionsDatabase::setSessionEndRetryInterval(int milliseconds)
{
    m_sessionEndRetryTimer.setInterval(milliseconds);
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
    // Sessions that start in the same second come in the order they were
    // recorded: otherwise SQLite gives them in the order of its plan, which a
    // range changes (the end-time index instead of the table), and the same
    // sessions asked for in parts would not read as asked for at once.
    return QStringLiteral("SELECT * FROM chargingSessions WHERE %1 ORDER BY startTimestamp DESC, id ASC;")
            .arg(conditions.join(QStringLiteral(" AND ")));
}
