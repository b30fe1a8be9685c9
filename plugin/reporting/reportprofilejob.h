#ifndef REPORTPROFILEJOB_H
#define REPORTPROFILEJOB_H

#include "reportjob.h"
#include "reportperiods.h"
#include "reportprofile.h"

#include <QDateTime>

class FetchDataReply;
class ReportScheduler;
class QNetworkReply;

// One report of a profile: the sessions that ended in its range, in one CSV
// file, mailed to the profile's recipients. It reports with the copy of the
// profile taken when it was queued, not with later edits.
//
// An automatic job asks its scheduler, when its turn comes, whether its
// period is still the one due, and tells it of a delivery before its reply
// finishes. It holds the queue from the start of the query to the end of
// the mail.
class ReportProfileJob : public ReportJob
{
    Q_OBJECT
public:
    // An automatic job needs the scheduler and the cursor of the moment it
    // was queued; an intermediate one neither.
    ReportProfileJob(const ReportProfile &profile, const ReportRange &range, ProcessReply *reply,
                     const ReportServices &services, QObject *parent = nullptr);
    void setAutomatic(ReportScheduler *scheduler, const QDateTime &cursorAtStart);

    ReportProfile profile() const;
    ReportRange range() const;
    bool automatic() const;
    QDateTime cursorAtStart() const;

    void start() override;

private:
    void onSessionsFetched(FetchDataReply *fetchReply);
    void onCsvWritten(const QString &path, bool written);
    void onMailFinished(const QString &path, QNetworkReply *networkReply);
    QString profileIdText() const;
    void finishJob(ChargingSessionsManager::ChargingSessionsError error);

    ReportProfile m_profile;
    ReportRange m_range;
    bool m_automatic = false;
    QPointer<ReportScheduler> m_scheduler;
    QDateTime m_cursorAtStart;
};

#endif // REPORTPROFILEJOB_H
