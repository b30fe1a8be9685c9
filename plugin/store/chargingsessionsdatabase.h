#ifndef CHARGINGSESSIONSDATABASE_H
#define CHARGINGSESSIONSDATABASE_H

#include "databasejobqueue.h"
#include "sessionsdatabasefile.h"
#include "typeutils.h"

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QSqlError>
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
// The store itself holds the writes and reads; the file (SessionsDatabaseFile),
// the queue (DatabaseJobQueue), the statement texts (SessionStatements) and the
// decoding of rows (SessionRowReader) are classes of their own.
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
    // How long the store, going away, waits for a file another process holds
    // before it gives up on the statements still queued (30 s unless set).
    void setShutdownLockedWait(int milliseconds);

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
    void onSessionEndRetryTimeout();

private:
    void closeConnection();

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

    QString m_databaseName;
    SessionsDatabaseFile m_file;
    // Open once the file is ready, closed by a wipe: whether the store takes
    // operations at all.
    DatabaseJobQueue m_queue;

    // Session ends a full disk refused, by session id, with the values of
    // their UPDATE: written again until they succeed, so a session does not
    // stay open because the disk was full at the moment of its unplug.
    QHash<uint, QVariantList> m_refusedSessionEnds;
    QTimer m_sessionEndRetryTimer;
};

#endif // CHARGINGSESSIONSDATABASE_H
