#ifndef CHARGINGSESSIONSDATABASE_H
#define CHARGINGSESSIONSDATABASE_H

#include "typeutils.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFutureWatcher>
#include <QHash>
#include <QObject>
#include <QQueue>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTimer>
#include <QVariantList>

#include <functional>

class DatabaseJob;
class FetchDataReply;
class Session;

// The SQLite file of charging sessions. Opening and migrating happen at
// construction; afterwards every statement is a DatabaseJob that runs on a
// pool thread, strictly one at a time in FIFO order, with its outcome handed
// back on the owner thread before the next job starts. A file that SQLite
// finds damaged at open is kept under a name of its own, and a new file takes
// its place. The owner may delete the store from any of its completion
// handlers or signals; the jobs still queued then run before it goes.
// A statement refused because another process holds the file waits at the
// head of the queue and is tried again until it goes through.
class ChargingSessionsDatabase : public QObject
{
    Q_OBJECT
public:
    explicit ChargingSessionsDatabase(const QString &databaseName, QObject *parent = nullptr);
    ~ChargingSessionsDatabase() override;

    QString databaseName() const;

    void logStartSession(const ThingId &evChargerId, const QString &evChargerName, const QString &serialNumber,
                         const ThingId &carId, const QString &carName, const QDateTime &startDateTime, double energyStart,
                         const QString &authorizedUsername = QString(), const QString &authorizedDisplayName = QString(),
                         const QString &authorizedTagHash = QString(), const QString &triggerUsername = QString(),
                         const QString &triggerDisplayName = QString(), const QString &triggerSourceName = QString());
    void logSessionEnergy(uint sessionId, const QDateTime &timestamp, double sessionEnergy);
    void logTotalEnergyConsumed(uint sessionId, const QDateTime &timestamp, double totalEnergyConsumed);
    void setSessionAuthorization(uint sessionId, const QString &authorizedUsername, const QString &authorizedDisplayName,
                                 const QString &authorizedTagHash);
    void setSessionActionAttribution(uint sessionId, const QString &triggerUsername, const QString &triggerDisplayName,
                                     const QString &triggerSourceName);
    void finishSession(uint sessionId, const ThingId &carId, const QString &carName, const QDateTime &endDateTime,
                       double energyEnd);

    FetchDataReply *fetchSession(uint sessionId);
    FetchDataReply *fetchOpenSessions();
    FetchDataReply *fetchReportSessions(const QList<ThingId> &thingIds, bool byCharger, const QDateTime &start,
                                        const QDateTime &end);
    FetchDataReply *fetchCarSessions(const ThingId &carId, const QDateTime &start = QDateTime(),
                                     const QDateTime &end = QDateTime(), const QString &authorizedUsername = QString(),
                                     const QString &triggerUsername = QString(),
                                     const QString &authorizedTagHash = QString());

    // How long a session end that a full disk refused waits before it is
    // written again (60 s unless set).
    void setSessionEndRetryInterval(int milliseconds);

    // A test's hold on the queue: while held, statements are queued but none
    // starts; releasing runs them in order. Lets a test deliver events to
    // the store's owner before the store has answered any of them.
    void holdJobs(bool held);
    // The most statements that waited in the queue at one time.
    int jobQueuePeak() const;

    // Empties the table and deletes the file. Only for a store with no job
    // queued or running; afterwards the store takes no further operation.
    bool wipeDatabase();

signals:
    void databaseSessionAdded(ThingId evChargerId, uint sessionId);
    void databaseSessionUpdated(uint sessionId);
    void databaseSessionFinished(uint sessionId);
    // The row of a logStartSession() was not written; no databaseSessionAdded
    // follows for it.
    void databaseSessionStartFailed(ThingId evChargerId);
    void writeCsvReportFinished();
    void jobsRunningChanged();

private slots:
    void enqueJob(DatabaseJob *job);
    void processQueue();
    void handleJobFinished();
    void onSessionEndRetryTimeout();
    void onLockedRetryTimeout();

private:
    bool initDatabase();
    bool openDatabase();
    QString damage();
    bool moveDamagedFileAside(const QString &damage);
    void readSchemaVersion();
    bool migrateDatabase();
    bool createTable(const QString &name, const QString &schema);
    bool executeStatement(const QString &statement);
    void closeConnection();

    DatabaseJob *runJob(DatabaseJob *job);
    QSqlQuery *preparedQuery(DatabaseJob *job);

    void dropReplacedUpdate(const DatabaseJob *job);
    void retryWhenUnlocked(DatabaseJob *job);
    void noteUnlocked(DatabaseJob *job);
    bool waitForLockedFileAtShutdown(const QElapsedTimer &shutdown);

    bool acceptsWrite(const char *operation) const;
    void enqueueWrite(const QString &queryString, const QVariantList &bindValues, const char *errorMessage,
                      const std::function<void()> &onSuccess,
                      const std::function<void(const QSqlError &)> &onFailure = {}, uint replaceableRow = 0);
    FetchDataReply *enqueueRead(const char *operation, const QString &queryString, const QVariantList &bindValues,
                                const std::function<void(DatabaseJob *)> &logFailure);
    FetchDataReply *failedRead(const char *operation);
    void finishPendingReplies();
    void writeSessionEnd(uint sessionId, const Session &session, const ThingId &carId, const QString &carName,
                         const QDateTime &endDateTime, double energyEnd);
    void enqueueSessionEnd(uint sessionId, const QVariantList &bindValues);

    static double sessionEnergyAtEnd(const Session &session, double energyEnd);
    static QVariant nullWhenEmpty(const QString &value);
    static QVariantList authorizationValues(const QString &username, const QString &displayName, const QString &tagHash);
    static QString reportQuery(const QList<ThingId> &thingIds, bool byCharger, const QDateTime &start,
                               const QDateTime &end, QVariantList *bindValues);
    static QString carQuery(const ThingId &carId, const QDateTime &start, const QDateTime &end,
                            const QString &authorizedUsername, const QString &triggerUsername,
                            const QString &authorizedTagHash, QVariantList *bindValues);

    QString m_databaseName;
    QString m_connectionName;
    uint m_schemaVersion = 0;
    QSqlDatabase m_db;
    QQueue<DatabaseJob *> m_jobQueue;
    bool m_initialized = false;
    DatabaseJob *m_currentJob = nullptr;
    // True while the finished job's completion runs: jobs it enqueues wait
    // until it is over.
    bool m_completingJob = false;
    QFutureWatcher<DatabaseJob *> m_jobWatcher;
    uint m_lastInsertId = 0;

    // Session ends a full disk refused, by session id, with the values of
    // their UPDATE: written again until they succeed, so a session does not
    // stay open because the disk was full at the moment of its unplug.
    QHash<uint, QVariantList> m_refusedSessionEnds;
    QTimer m_sessionEndRetryTimer;

    // A statement refused because another process holds the file waits at
    // the head of the queue and is tried again, with a pause that grows from
    // try to try.
    QTimer m_lockedRetryTimer;
    QDateTime m_lockedSince;
    QDateTime m_lockedWarnedAt;

    bool m_jobsHeld = false;
    int m_jobQueuePeak = 0;

    // Statements prepared once and reused by later jobs with the same text.
    // Only the running job touches them (or the owner thread while no job
    // runs), which the queue guarantees.
    QHash<QString, QSqlQuery> m_preparedQueries;
};

#endif // CHARGINGSESSIONSDATABASE_H
