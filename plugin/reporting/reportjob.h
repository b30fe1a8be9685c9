#ifndef REPORTJOB_H
#define REPORTJOB_H

#include "processreply.h"
#include "session.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

class ChargingSessionsDatabase;
class MailClient;
template<typename T> class QFutureWatcher;

// The texts every report mail starts from.
namespace ReportMail {
inline const QString subject = QStringLiteral("Charging sessions report");
inline const QString text = QStringLiteral("New charging session report available!");
}

// What a report job works with; both are owned elsewhere and outlive the job.
struct ReportServices
{
    ChargingSessionsDatabase *database = nullptr;
    MailClient *mailClient = nullptr;
};

// One report on its way from the store's query to the mail: it fetches its
// sessions, writes them as CSV files in a job directory of its own, mails
// them and removes them again.
//
// A job finishes its reply once and deletes itself when nothing of it is in
// flight any more. While it holds the report queue, no other report runs;
// released() lets the queue go on.
class ReportJob : public QObject
{
    Q_OBJECT
public:
    ReportJob(ProcessReply *reply, const ReportServices &services, QObject *parent = nullptr);

    // A reply made now, with the manager's error codes and the current time as its start.
    static ProcessReply *createReply(QObject *parent);

    // Null once the reply has finished and been deleted, or when it was
    // deleted before the job ran.
    ProcessReply *reply() const;

    // Runs the job. It may finish, and release the queue, before this returns.
    virtual void start() = 0;

signals:
    // Emitted once: the queue may start the next job.
    void released();

protected:
    ChargingSessionsDatabase *database() const;
    MailClient *mailClient() const;

    // False when a listener of the reply deleted this job with its owner.
    bool finishReply(ChargingSessionsManager::ChargingSessionsError error);
    void release();
    bool isReleased() const;

    // The CSV file written on the global worker pool; the watcher is the job's.
    QFutureWatcher<bool> *startCsvWrite(const QString &path, const QList<Session> &sessions);
    // The file, then its directory once that holds nothing else.
    static void removeReportFile(const QString &path);

private:
    QPointer<ProcessReply> m_reply;
    ReportServices m_services;
    bool m_released = false;
};

#endif // REPORTJOB_H
