#ifndef REPORTSCHEDULER_H
#define REPORTSCHEDULER_H

#include "reportjob.h"
#include "reportperiods.h"
#include "reportprofile.h"

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QUuid>

#include <functional>

class ReportProfileJob;
class ReportQueue;
class QTimer;

// The report profiles and when each is sent: the profiles in their stored
// order, the schedule cursor of each (the end of the last period delivered),
// the retry of a failed automatic send, and the report timer that looks for
// due profiles once a minute.
//
// Every change of a profile is stored in the settings file before it takes
// effect. Reports are produced by ReportProfileJob, one at a time through
// the ReportQueue.
class ReportScheduler : public QObject
{
    Q_OBJECT
public:
    using Clock = std::function<QDateTime()>;
    using ChargingSessionsError = ChargingSessionsManager::ChargingSessionsError;

    // Replies are made with the parent, the manager, as theirs.
    ReportScheduler(const Clock &clock, ReportQueue *reportQueue, const ReportServices &services, QObject *parent);

    // Once, before the report timer starts.
    void loadReportProfiles();
    // The timer, and one check as soon as the event loop runs, so that
    // reports that fell due while the host was down go out at once.
    void startReportTimer();

    ReportProfiles reportProfiles() const;
    ChargingSessionsError addReportProfile(const ReportProfile &reportProfile, ReportProfile *addedProfile);
    ChargingSessionsError updateReportProfile(const ReportProfile &reportProfile, ReportProfile *updatedProfile);
    ChargingSessionsError removeReportProfile(const QUuid &reportProfileId);

    // The part of the current period that has passed, outside the schedule.
    ProcessReply *sendReportProfile(const QUuid &reportProfileId);

    // Starts the automatic report of every profile whose due period has not
    // been delivered yet.
    void checkReportSchedules();

    // Asked by an automatic job when its turn comes: a job whose profile is
    // gone, disabled or rescheduled since it was queued sends nothing.
    bool isObsolete(const ReportProfileJob &job) const;
    // Told by an automatic job before its reply finishes.
    void recordAutomaticDelivery(const ReportProfileJob &job);

signals:
    void reportProfileAdded(const ReportProfile &reportProfile);
    void reportProfileChanged(const ReportProfile &reportProfile);
    void reportProfileRemoved(const QUuid &reportProfileId);

private:
    ChargingSessionsError validateReportProfile(const ReportProfile &reportProfile) const;
    void canonicaliseProfileGroups(const QStringList &misspelledGroups);
    int indexOfReportProfile(const QUuid &reportProfileId) const;
    QDateTime computeNextAutomaticSendTimestamp(const ReportProfile &reportProfile) const;
    ReportProfile withNextAutomaticSendTimestamp(const ReportProfile &reportProfile) const;

    ProcessReply *startProfileReport(const ReportProfile &reportProfile, const ReportRange &range, bool automatic);
    bool matchesCurrentSchedule(const ReportProfileJob &job) const;
    void onAutomaticReportFinished(const QUuid &reportProfileId, ProcessReply *reply);

    Clock m_clock;
    ReportQueue *m_reportQueue = nullptr;
    ReportServices m_services;

    ReportProfiles m_reportProfiles;
    QHash<QUuid, QDateTime> m_scheduleCursors;
    QHash<QUuid, QDateTime> m_retryTimestamps;
    QSet<QUuid> m_automaticInFlight;
    QTimer *m_reportTimer = nullptr;
};

#endif // REPORTSCHEDULER_H
