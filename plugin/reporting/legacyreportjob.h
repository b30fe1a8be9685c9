#ifndef LEGACYREPORTJOB_H
#define LEGACYREPORTJOB_H

#include "chargingsessionsconfiguration.h"
#include "reportjob.h"

#include <thing.h>

#include <QList>
#include <QStringList>

class FetchDataReply;
class ThingManager;
class QNetworkReply;

// The report sendReport() asks for: every session of the chosen cars, one
// CSV file a car (one file of all sessions when no car is chosen), mailed to
// the recipients of the configuration of the moment it was asked for.
//
// The cars are looked up when the job runs. A job that rejects its request
// (incomplete configuration, an id that is no car, no directory) finishes
// before start() returns and never holds the queue; one that runs holds it
// until its reply is gone. Queries and writes of a job that failed early
// come back to it, and it removes their files before it deletes itself.
class LegacyReportJob : public ReportJob
{
    Q_OBJECT
public:
    LegacyReportJob(const QList<ThingId> &carThingIds, const ChargingSessionsConfiguration &configuration,
                    ThingManager *thingManager, ProcessReply *reply, const ReportServices &services,
                    QObject *parent = nullptr);

    void start() override;

private:
    bool findRequestedCars(QList<Thing *> *requestedCars);
    void takeQueue();
    void fetchSessions(const ThingId &carThingId, const QString &path);
    void onSessionsFetched(FetchDataReply *fetchReply, const QString &path);
    void onCsvWritten(QFutureWatcher<bool> *watcher, const QString &path, bool written);
    void sendReportMail();
    void onMailFinished(QNetworkReply *networkReply);
    void discardAttachments();
    void finishJob(ChargingSessionsManager::ChargingSessionsError error);
    void deleteWhenIdle();

    QList<ThingId> m_carThingIds;
    ChargingSessionsConfiguration m_configuration;
    ThingManager *m_thingManager = nullptr;
    qint64 m_startTimestamp = 0;
    bool m_holdsQueue = false;
    bool m_finished = false;

    QList<FetchDataReply *> m_fetchJobs;
    QList<QFutureWatcher<bool> *> m_writeJobs;
    QStringList m_attachments;
};

#endif // LEGACYREPORTJOB_H
