/*
 * Writes and reads the chargingSessions table through a job queue on the connection of one
 * database file. Each write builds a DatabaseJob with positional bind values; its finished handler
 * logs any error, then calls the caller's success or failure callback, which emits the matching
 * signal. Reads return a FetchDataReply that is filled from the job's sessions. While the queue is
 * not open, writes are dropped with a warning and reads fail on a later event-loop turn. Ending a
 * session first reads its row back and then writes the end. An end refused for a full disk is kept
 * and written again each time the single-shot retry timer fires.
 */
#include "chargingsessionsdatabase.h"
#include "chargingsessionslogging.h"
#include "databasejob.h"
#include "fetchdatareply.h"
#include "session.h"
#include "sessionstatements.h"
#include "sqliteresultcode.h"

#include <QFile>
#include <QPointer>
#include <QSqlError>

#include <utility>

ChargingSessionsDatabase::ChargingSessionsDatabase(const QString &databaseName, QObject *parent)
    : QObject(parent),
      m_databaseName(databaseName),
      m_file(databaseName)
{
    // Single-shot by design: onFailure starts it only when it is idle, so many refused ends share
    // one retry round.
    m_sessionEndRetryTimer.setSingleShot(true);
    m_sessionEndRetryTimer.setInterval(60000);
    connect(&m_sessionEndRetryTimer, &QTimer::timeout, this, &ChargingSessionsDatabase::onSessionEndRetryTimeout);

    // The queue opens only when the file did. Otherwise acceptsWrite refuses every write and
    // enqueueRead fails every read.
    if (m_file.open())
        m_queue.open();
}

ChargingSessionsDatabase::~ChargingSessionsDatabase()
{
    // drain() handles the queued jobs before the connection closes. Replies still unfinished after
    // it are failed, not left pending when their parent goes away.
    m_queue.drain();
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
    // When the queue is not open, nothing is queued: the caller gets a warning only, and no
    // failure signal is emitted.
    if (!acceptsWrite("logStartSession"))
        return;

    qCDebug(dcChargingSessions()) << "--> Logging the start of the session in the database";
    // Both startTimestamp and lastUpdate get the start seconds, and sessionEnergy starts at 0.
    const qint64 startSeconds = startDateTime.toSecsSinceEpoch();
    // The values follow the column list in order: nine here, then the authorisation values, then
    // the three trigger fields.
    QVariantList bindValues { SessionStatements::thingIdText(evChargerId), evChargerName, serialNumber, SessionStatements::carIdText(carId), carName,
                              startSeconds, startSeconds, energyStart, 0 };
    bindValues << SessionStatements::authorizationValues(authorizedUsername, authorizedDisplayName, authorizedTagHash);
    // An empty trigger field is stored as NULL rather than as an empty string.
    bindValues << SessionStatements::nullWhenEmpty(triggerUsername) << SessionStatements::nullWhenEmpty(triggerDisplayName) << SessionStatements::nullWhenEmpty(triggerSourceName);

    // INSERT OR REPLACE is SQLite's form: a row that clashes with a unique key is replaced instead
    // of failing the insert.
    const QString queryString = QStringLiteral(
        "INSERT OR REPLACE INTO chargingSessions (chargerUuid, chargerName, chargerSerialNumber, carUuid, carName, "
        "startTimestamp, lastUpdate, energyStart, sessionEnergy, authorizedUsername, authorizedDisplayName, "
        "authorizedTagHash, triggerUsername, triggerDisplayName, triggerSourceName) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);");
    enqueueWrite(queryString, bindValues, "Error log session start. Driver error:", [this, evChargerId] {
        // Exact: this runs before the next job can change it.
        qCDebug(dcChargingSessions()) << "Logged successfully new charging session start: session ID" << m_queue.lastInsertId();
        emit databaseSessionAdded(evChargerId, m_queue.lastInsertId());
    }, [this, evChargerId](const QSqlError &) {
        // The failure is reported by charger id, because no session id exists yet.
        emit databaseSessionStartFailed(evChargerId);
    });
}

void ChargingSessionsDatabase::logSessionEnergy(uint sessionId, const QDateTime &timestamp, double sessionEnergy)
{
    if (!acceptsWrite("logSessionEnergy"))
        return;

    const QString queryString = QStringLiteral("UPDATE chargingSessions SET lastUpdate = ?, sessionEnergy = ? WHERE id = ?;");
    // Only the energy and total-energy updates pass the row id as replaceableRow; the other writes
    // leave it at its default.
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

    // This write sets energyEnd rather than sessionEnergy, and it also moves lastUpdate.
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

    QVariantList bindValues = SessionStatements::authorizationValues(authorizedUsername, authorizedDisplayName, authorizedTagHash);
    // The row id goes last, after the three authorisation values, to match the WHERE placeholder.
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

    // With all three fields empty nothing is written, so stored attribution is never replaced by
    // three NULLs. Any non-empty field writes all three, with the empty ones as NULL.
    if (triggerUsername.isEmpty() && triggerDisplayName.isEmpty() && triggerSourceName.isEmpty()) {
        qCDebug(dcChargingSessions()) << "Not updating session action attribution for session" << sessionId
                                      << "because no attribution is available.";
        return;
    }

    const QVariantList bindValues { SessionStatements::nullWhenEmpty(triggerUsername), SessionStatements::nullWhenEmpty(triggerDisplayName),
                                    SessionStatements::nullWhenEmpty(triggerSourceName), sessionId };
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
    // The end is written only after the row is read back, because writeSessionEnd needs the stored
    // car and energy.
    FetchDataReply *reply = fetchSession(sessionId);
    // Arguments are captured by value, so they outlive this call. A failed fetch or a missing row
    // is only logged: no end is written and no retry is set.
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
    // The reply is returned at once. A failing job logs through this callback and finishes the
    // reply with InternalError.
    return enqueueRead("fetchSession", queryString, { sessionId }, [queryString](DatabaseJob *job) {
        qCWarning(dcChargingSessions()) << "Could read report from database." << queryString
                                        << job->error().databaseText() << job->error().driverText();
    });
}

FetchDataReply *ChargingSessionsDatabase::fetchOpenSessions()
{
    // Open sessions are the rows whose endTimestamp is still NULL, which enqueueSessionEnd fills
    // in.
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
    // The query text and the bind values come from the same call, so placeholders and values stay
    // in step.
    const QString queryString = SessionStatements::reportQuery(thingIds, byCharger, start, end, &bindValues);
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
    const QString queryString = SessionStatements::carQuery(carId, start, end, authorizedUsername, triggerUsername, authorizedTagHash,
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
    if (!m_queue.isIdle()) {
        qCWarning(dcChargingSessions()) << "Cannot wipe the database while jobs are queued:" << m_databaseName;
        return false;
    }

    const QString statement = QStringLiteral("DELETE FROM chargingSessions;");
    // A query on a handle that is not open would fall back to the process's
    // default connection.
    if (!m_file.connection().isOpen()) {
        qCWarning(dcChargingSessions()) << "Unable to execute SQL query" << statement << "The database is not open:" << m_databaseName;
        return false;
    }
    m_queue.clearPreparedQueries();
    // Both the statement's own result and the connection's last error are checked; either failure
    // leaves the file in place.
    if (!m_file.executeStatement(statement))
        return false;
    if (m_file.connection().lastError().isValid()) {
        qCWarning(dcChargingSessions()) << "Could not delete all charging session." << m_file.connection().lastError().databaseText()
                                        << m_file.connection().lastError().driverText();
        return false;
    }

    // The queue is closed here, so afterwards acceptsWrite refuses writes and enqueueRead fails
    // reads on this object.
    m_queue.close();
    closeConnection();
    QFile file(m_databaseName);
    // A file that is already gone counts as success.
    if (file.exists() && !file.remove()) {
        qCWarning(dcChargingSessions()) << "Could not delete database file" << m_databaseName;
        return false;
    }
    return true;
}

void ChargingSessionsDatabase::holdJobs(bool held)
{
    m_queue.holdJobs(held);
}

int ChargingSessionsDatabase::jobQueuePeak() const
{
    return m_queue.jobQueuePeak();
}

void ChargingSessionsDatabase::closeConnection()
{
    // Prepared queries are cleared before the file closes, because they run on its connection.
    m_queue.clearPreparedQueries();
    m_file.close();
}

bool ChargingSessionsDatabase::acceptsWrite(const char *operation) const
{
    if (m_queue.isOpen())
        return true;
    qCWarning(dcChargingSessions()) << "Ignoring" << operation << "because the database is not initialized:" << m_databaseName;
    return false;
}

// The lambda keeps only the errorMessage pointer, so callers pass string literals that outlive the
// job. onFailure may be empty; onSuccess is called without a check, so every caller must supply
// one.
void ChargingSessionsDatabase::enqueueWrite(const QString &queryString, const QVariantList &bindValues,
                                            const char *errorMessage, const std::function<void()> &onSuccess,
                                            const std::function<void(const QSqlError &)> &onFailure,
                                            uint replaceableRow)
{
    qCDebug(dcChargingSessions()) << queryString;
    // The job is bound to the connection at the moment it is queued.
    DatabaseJob *job = new DatabaseJob(m_file.connection(), queryString, bindValues);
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
    m_queue.enqueJob(job);
}

FetchDataReply *ChargingSessionsDatabase::enqueueRead(const char *operation, const QString &queryString,
                                                      const QVariantList &bindValues,
                                                      const std::function<void(DatabaseJob *)> &logFailure)
{
    // The check happens here because reads, unlike writes, must always hand back a reply.
    if (!m_queue.isOpen())
        return failedRead(operation);

    // The reply is a direct child of this object, which lets finishPendingReplies find it at
    // destruction.
    FetchDataReply *reply = new FetchDataReply(this);
    DatabaseJob *job = new DatabaseJob(m_file.connection(), queryString, bindValues);
    // The reply is the connection's context, so the handler is dropped if the reply is deleted
    // first.
    connect(job, &DatabaseJob::finished, reply, [job, reply, logFailure] {
        if (job->error().isValid()) {
            logFailure(job);
            reply->finish(ChargingSessionsManager::ChargingSessionsErrorInternalError);
            return;
        }
        // Sessions are stored before finish(), so finished listeners see them.
        reply->m_sessions = job->sessions();
        reply->finish();
    });
    m_queue.enqueJob(job);
    return reply;
}

FetchDataReply *ChargingSessionsDatabase::failedRead(const char *operation)
{
    qCWarning(dcChargingSessions()) << "Failing" << operation << "because the database is not initialized:" << m_databaseName;
    FetchDataReply *reply = new FetchDataReply(this);
    // Callers connect to finished() after this returns, so the failure is
    // delivered on a later event-loop turn.
    QMetaObject::invokeMethod(reply, [reply] {
        // The guard keeps a reply that was already finished, for example by finishPendingReplies,
        // from finishing twice.
        if (!reply->isFinished())
            reply->finish(ChargingSessionsManager::ChargingSessionsErrorInternalError);
    }, Qt::QueuedConnection);
    return reply;
}

void ChargingSessionsDatabase::finishPendingReplies()
{
    // Pending here: failed reads of an uninitialized store, and reads the
    // shutdown gave up on while another process kept the file locked. Their
    // callers get the failure rather than a silently deleted reply.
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
    QString carText = SessionStatements::carIdText(carId);
    // A null car name is stored as an empty string, not as NULL.
    QString carNameText = carName.isNull() ? QStringLiteral("") : carName;
    // For example, a row that started with car X, ended with no car known: X and its stored name
    // are kept. If the row had no car either, the carId and carName values are written.
    if (carId.isNull() && !session.carUuid().isEmpty()) {
        qCDebug(dcChargingSessions()) << "No car known at the end of session" << sessionId
                                      << "- keeping the car recorded at its start" << session.carUuid();
        carText = session.carUuid();
        carNameText = session.carName();
    }
    // The order matches the UPDATE in enqueueSessionEnd: lastUpdate, car, name, endTimestamp,
    // energyEnd, sessionEnergy, id. lastUpdate and endTimestamp both get the end seconds.
    const QVariantList bindValues { endSeconds, carText, carNameText, endSeconds, energyEnd,
                                    SessionStatements::sessionEnergyAtEnd(session, energyEnd), sessionId };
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
        // Removing the entry after a success stops a later retry round from writing the same end
        // again.
        m_refusedSessionEnds.remove(sessionId);
        // A listener of the first signal may delete this object, and the QPointer stops the second
        // emit in that case.
        const QPointer<ChargingSessionsDatabase> alive(this);
        emit databaseSessionUpdated(sessionId);
        if (alive)
            emit databaseSessionFinished(sessionId);
    };
    const auto onFailure = [this, sessionId, bindValues](const QSqlError &error) {
        // Only disk-full refusals are kept for retry; any other error is just logged by
        // enqueueWrite.
        if (!SqliteResultCode::isDiskFullError(error))
            return;
        // Entries are keyed by session id, so a repeated refusal replaces the older entry. The
        // values stay those computed at the unplug.
        m_refusedSessionEnds.insert(sessionId, bindValues);
        if (!m_sessionEndRetryTimer.isActive())
            m_sessionEndRetryTimer.start();
    };
    enqueueWrite(queryString, bindValues, "Error log session end. Driver error:", onSuccess, onFailure);
}

void ChargingSessionsDatabase::onSessionEndRetryTimeout()
{
    // The map is taken and emptied first. Each retry refused again re-inserts itself through
    // onFailure and restarts the timer without touching this loop.
    const QHash<uint, QVariantList> refused = std::exchange(m_refusedSessionEnds, {});
    for (auto end = refused.cbegin(); end != refused.cend(); ++end) {
        qCInfo(dcChargingSessions()) << "Writing again the end of session" << end.key()
                                     << "that a full disk refused";
        // Goes through enqueueSessionEnd again, so the retry gets the same success and failure
        // handling as the first attempt.
        enqueueSessionEnd(end.key(), end.value());
    }
}

void ChargingSessionsDatabase::setSessionEndRetryInterval(int milliseconds)
{
    m_sessionEndRetryTimer.setInterval(milliseconds);
}

void ChargingSessionsDatabase::setShutdownLockedWait(int milliseconds)
{
    m_queue.setShutdownLockedWait(milliseconds);
}
