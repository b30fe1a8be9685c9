// The report operations of ChargingSessionsManager: a face over the
// ReportScheduler, which keeps the profiles and their schedule, and the
// ReportQueue, which runs one report job at a time.

#include "chargingsessionsmanager.h"

#include "legacyreportjob.h"
#include "reportqueue.h"
#include "reportscheduler.h"

ReportProfiles ChargingSessionsManager::reportProfiles() const
{
    return m_reportScheduler->reportProfiles();
}

ChargingSessionsManager::ChargingSessionsError ChargingSessionsManager::addReportProfile(const ReportProfile &reportProfile, ReportProfile *addedProfile)
{
    return m_reportScheduler->addReportProfile(reportProfile, addedProfile);
}

ChargingSessionsManager::ChargingSessionsError ChargingSessionsManager::updateReportProfile(const ReportProfile &reportProfile, ReportProfile *updatedProfile)
{
    return m_reportScheduler->updateReportProfile(reportProfile, updatedProfile);
}

ChargingSessionsManager::ChargingSessionsError ChargingSessionsManager::removeReportProfile(const QUuid &reportProfileId)
{
    return m_reportScheduler->removeReportProfile(reportProfileId);
}

ProcessReply *ChargingSessionsManager::sendReport(const QList<ThingId> &carThingIds)
{
    // The job keeps the configuration of this moment, however long it waits.
    ProcessReply *reply = ReportJob::createReply(this);
    m_reportQueue->queueLegacyReport(new LegacyReportJob(carThingIds, m_configuration, m_thingManager, reply,
                                                         { m_database, m_mailClient }));
    return reply;
}

ProcessReply *ChargingSessionsManager::sendReportProfile(const QUuid &reportProfileId)
{
    return m_reportScheduler->sendReportProfile(reportProfileId);
}

void ChargingSessionsManager::checkReportSchedules()
{
    m_reportScheduler->checkReportSchedules();
}
