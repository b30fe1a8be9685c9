/*
 * Keeps the report profiles, their schedule cursors and retry times, and starts their reports.
 * Each edit is validated and written through ReportProfileSettings before it is applied in memory
 * and announced by a signal. checkReportSchedules(), run by a one-minute timer, queues an
 * automatic ReportProfileJob for each enabled profile whose due range ends past its cursor. That
 * job later asks isObsolete() and reports success through recordAutomaticDelivery(), which
 * advances the cursor. A failed reply instead sets a retry 900 seconds later. Manual sends cover
 * the current period up to now and never touch the cursor.
 */
#include "reportscheduler.h"

#include "chargingsessionslogging.h"
#include "emailaddress.h"
#include "reportprofilejob.h"
#include "reportprofilesettings.h"
#include "reportqueue.h"

#include <QTimer>

namespace {

// Milliseconds, so schedules are checked once a minute.
constexpr int reportTimerInterval = 60000;
// 900 seconds: a failure at 10:00 is tried again from 10:15.
constexpr qint64 automaticRetryDelaySeconds = 900;
// Upper bound for customDayCount, checked in validateReportProfile.
constexpr uint maximumCustomDayCount = 365;

// The "All" type must name no things, and every other type must name at least one. For example,
// All with one car id fails, and so does Cars with an empty list.
bool hasValidSelection(const ReportProfile &profile)
{
    if (profile.selectionType() == ReportProfile::ReportSelectionTypeAll)
        return profile.selectedThingIds().isEmpty();
    return !profile.selectedThingIds().isEmpty();
}

// Rejects a null id or a repeated id. For example, [A, B, A] fails at the third entry. An empty
// list passes here, because hasValidSelection decides whether ids are needed.
bool hasValidThingIds(const ReportProfile &profile)
{
    const QList<ThingId> thingIds = profile.selectedThingIds();
    QSet<ThingId> seen;
    for (const ThingId &thingId : thingIds) {
        if (thingId.isNull() || seen.contains(thingId))
            return false;
        seen.insert(thingId);
    }
    return true;
}

// An empty list passes here; validateReportProfile rejects it on its own.
bool hasValidRecipients(const ReportProfile &profile)
{
    const QStringList recipients = profile.recipientEmails();
    for (const QString &recipient : recipients) {
        if (!EmailAddress::isExactly(recipient))
            return false;
    }
    return true;
}

}

// The clock gives every "now" used for scheduling, so the schedule follows whatever time source is
// passed in. The queue is only used, not parented.
ReportScheduler::ReportScheduler(const Clock &clock, ReportQueue *reportQueue, const ReportServices &services, QObject *parent)
    : QObject(parent)
    , m_clock(clock)
    , m_reportQueue(reportQueue)
    , m_services(services)
{
}

// Profile list

ReportProfiles ReportScheduler::reportProfiles() const
{
    // Each returned copy carries a next send time computed at the moment of the call. The stored
    // profiles keep that field empty.
    ReportProfiles profiles;
    for (const ReportProfile &profile : m_reportProfiles)
        profiles.append(withNextAutomaticSendTimestamp(profile));
    return profiles;
}

// The checks run in order and the first failure decides the result. Only bad or repeated thing ids
// give InvalidThingId; every other failure gives InvalidReportProfile.
ReportScheduler::ChargingSessionsError ReportScheduler::validateReportProfile(const ReportProfile &profile) const
{
    if (profile.name().trimmed().isEmpty() || profile.reporterName().trimmed().isEmpty())
        return ChargingSessionsManager::ChargingSessionsErrorInvalidReportProfile;
    if (profile.recipientEmails().isEmpty() || !profile.sendTime().isValid())
        return ChargingSessionsManager::ChargingSessionsErrorInvalidReportProfile;
    // Casting to uint turns any negative enum value into a huge one, so one upper-bound test
    // rejects values out of range on both sides.
    if (static_cast<uint>(profile.reportPeriod()) > ReportProfile::ReportPeriodCustomDays
            || static_cast<uint>(profile.selectionType()) > ReportProfile::ReportSelectionTypeCars)
        return ChargingSessionsManager::ChargingSessionsErrorInvalidReportProfile;
    if (!hasValidRecipients(profile))
        return ChargingSessionsManager::ChargingSessionsErrorInvalidReportProfile;
    // A custom period needs 1 to 365 days and a valid anchor date. Other periods ignore these
    // fields.
    if (profile.reportPeriod() == ReportProfile::ReportPeriodCustomDays
            && (profile.customDayCount() < 1 || profile.customDayCount() > maximumCustomDayCount
                || !profile.customAnchorDate().isValid()))
        return ChargingSessionsManager::ChargingSessionsErrorInvalidReportProfile;
    if (!hasValidSelection(profile))
        return ChargingSessionsManager::ChargingSessionsErrorInvalidReportProfile;
    if (!hasValidThingIds(profile))
        return ChargingSessionsManager::ChargingSessionsErrorInvalidThingId;
    return ChargingSessionsManager::ChargingSessionsErrorNoError;
}

ReportScheduler::ChargingSessionsError ReportScheduler::addReportProfile(const ReportProfile &reportProfile, ReportProfile *addedProfile)
{
    const ChargingSessionsError validation = validateReportProfile(reportProfile);
    if (validation != ChargingSessionsManager::ChargingSessionsErrorNoError)
        return validation;

    // The caller's id and timestamps are ignored: a new id is always made, and no send has
    // happened yet.
    ReportProfile profile = reportProfile;
    profile.setReportProfileId(QUuid::createUuid());
    profile.setLastAutomaticSentTimestamp(QDateTime());
    profile.setNextAutomaticSendTimestamp(QDateTime());
    // The cursor starts at the same start of the current period that sendReportProfile uses as its
    // range start.
    const QDateTime cursor = initialScheduleCursor(profile, m_clock());
    // The file is written first. If that fails, memory is unchanged and InternalError is returned.
    if (!ReportProfileSettings::persistReportProfile(profile, cursor))
        return ChargingSessionsManager::ChargingSessionsErrorInternalError;

    m_reportProfiles.append(profile);
    m_scheduleCursors.insert(profile.reportProfileId(), cursor);
    // The out-parameter may be null. When given, it receives the copy with the computed next send
    // time.
    if (addedProfile)
        *addedProfile = withNextAutomaticSendTimestamp(profile);
    qCDebug(dcChargingSessions()) << "Report profile added:" << profile;
    emit reportProfileAdded(profile);
    return ChargingSessionsManager::ChargingSessionsErrorNoError;
}

ReportScheduler::ChargingSessionsError ReportScheduler::updateReportProfile(const ReportProfile &reportProfile, ReportProfile *updatedProfile)
{
    // The lookup comes before validation, so an unknown id gives NotFound even when the profile is
    // also invalid.
    const int index = indexOfReportProfile(reportProfile.reportProfileId());
    if (index < 0)
        return ChargingSessionsManager::ChargingSessionsErrorReportProfileNotFound;
    const ChargingSessionsError validation = validateReportProfile(reportProfile);
    if (validation != ChargingSessionsManager::ChargingSessionsErrorNoError)
        return validation;

    const ReportProfile stored = m_reportProfiles.at(index);
    ReportProfile profile = reportProfile;
    // The last send time always comes from the stored profile, so callers cannot set it.
    profile.setLastAutomaticSentTimestamp(stored.lastAutomaticSentTimestamp());
    profile.setNextAutomaticSendTimestamp(QDateTime());

    // The send time is not part of this: moving it within the day keeps the
    // period that is due.
    const bool scheduleChanged = profile.reportPeriod() != stored.reportPeriod()
            || profile.customDayCount() != stored.customDayCount()
            || profile.customAnchorDate() != stored.customAnchorDate();
    const QUuid id = profile.reportProfileId();
    QDateTime cursor = m_scheduleCursors.value(id);
    // Periods that passed while the profile was disabled are never reported.
    if ((!stored.enabled() && profile.enabled()) || scheduleChanged)
        cursor = initialScheduleCursor(profile, m_clock());

    // If this write fails, the stored profile, its cursor and its retry state all stay as they
    // were.
    if (!ReportProfileSettings::persistReportProfile(profile, cursor))
        return ChargingSessionsManager::ChargingSessionsErrorInternalError;

    // Disabling drops a pending retry and the in-flight mark. A job already queued is then
    // obsolete, because matchesCurrentSchedule requires the profile to be enabled.
    if (!profile.enabled()) {
        m_retryTimestamps.remove(id);
        m_automaticInFlight.remove(id);
    }
    m_scheduleCursors.insert(id, cursor);
    m_reportProfiles[index] = profile;
    if (updatedProfile)
        *updatedProfile = withNextAutomaticSendTimestamp(profile);
    qCDebug(dcChargingSessions()) << "Report profile updated:" << profile;
    emit reportProfileChanged(profile);
    return ChargingSessionsManager::ChargingSessionsErrorNoError;
}

ReportScheduler::ChargingSessionsError ReportScheduler::removeReportProfile(const QUuid &reportProfileId)
{
    const int index = indexOfReportProfile(reportProfileId);
    if (index < 0)
        return ChargingSessionsManager::ChargingSessionsErrorReportProfileNotFound;
    // If the group cannot be removed from the file, the profile stays in memory unchanged.
    if (!ReportProfileSettings::removePersistedReportProfile(reportProfileId))
        return ChargingSessionsManager::ChargingSessionsErrorInternalError;

    // All per-id state goes with the profile, so a still-queued automatic job finds it gone and
    // counts as obsolete.
    m_reportProfiles.removeAt(index);
    m_scheduleCursors.remove(reportProfileId);
    m_retryTimestamps.remove(reportProfileId);
    m_automaticInFlight.remove(reportProfileId);
    qCDebug(dcChargingSessions()) << "Report profile removed:" << reportProfileId.toString(QUuid::WithoutBraces);
    emit reportProfileRemoved(reportProfileId);
    return ChargingSessionsManager::ChargingSessionsErrorNoError;
}

void ReportScheduler::loadReportProfiles()
{
    const QList<ReportProfileSettings::StoredProfile> storedProfiles = ReportProfileSettings::readReportProfiles();
    // Every group name read, used to tell whether a misspelled group has a canonical twin
    // elsewhere in the file.
    QStringList groups;
    for (const ReportProfileSettings::StoredProfile &stored : storedProfiles)
        groups.append(stored.group);

    QStringList misspelledGroups;
    for (const ReportProfileSettings::StoredProfile &stored : storedProfiles) {
        const QUuid id = stored.profile.reportProfileId();
        const QString canonicalGroup = ReportProfileSettings::profileGroupName(id);
        const bool misspelled = stored.group != canonicalGroup;
        // One profile in two spellings: the canonical group is the one written since.
        if (indexOfReportProfile(id) >= 0 || (misspelled && groups.contains(canonicalGroup))) {
            // Skipped misspelled copies are still collected, so their groups get deleted. With
            // "{id}" and "id" both present, the braced one is dropped in either order: before the
            // twin because the twin's name is in groups, after it because the id is already
            // loaded.
            if (misspelled)
                misspelledGroups.append(stored.group);
            continue;
        }
        // An invalid profile is only logged; its group stays in the file untouched.
        if (validateReportProfile(stored.profile) != ChargingSessionsManager::ChargingSessionsErrorNoError) {
            qCWarning(dcChargingSessions()) << "Ignoring invalid persisted report profile" << stored.group;
            continue;
        }
        // A profile stored without a valid cursor starts from the current period, the same as a
        // new profile.
        const QDateTime cursor = stored.scheduleCursor.isValid() ? stored.scheduleCursor
                                                                 : initialScheduleCursor(stored.profile, m_clock());
        m_reportProfiles.append(stored.profile);
        m_scheduleCursors.insert(id, cursor);
        // A misspelled group that is the only copy is loaded, then rewritten under the canonical
        // name.
        if (misspelled)
            misspelledGroups.append(stored.group);
    }
    qCDebug(dcChargingSessions()) << "Loaded" << m_reportProfiles.count() << "report profiles";
    // Runs after loading finishes, because the rewrite reads the profile and cursor from memory.
    canonicaliseProfileGroups(misspelledGroups);
}

void ReportScheduler::canonicaliseProfileGroups(const QStringList &misspelledGroups)
{
    // Every later write goes to the canonical group: left as it is, a group
    // spelled otherwise ("{...}", capitals) would load as a second copy of the
    // profile after the next restart, or bring back one that was removed.
    for (const QString &group : misspelledGroups) {
        // QUuid::fromString reads both braced and unbraced text, so the misspelled name still
        // yields the id.
        const QUuid id = QUuid::fromString(group);
        const int index = indexOfReportProfile(id);
        // A loaded profile is first written under the canonical name. If that write fails, the old
        // group is kept so the profile survives. An id that was not loaded has its group removed
        // without a rewrite.
        if (index >= 0 && !ReportProfileSettings::persistReportProfile(m_reportProfiles.at(index), m_scheduleCursors.value(id)))
            continue;
        if (ReportProfileSettings::removeProfileGroup(group))
            qCInfo(dcChargingSessions()) << "Report profile group" << group << "now stored as" << ReportProfileSettings::profileGroupName(id);
    }
}

int ReportScheduler::indexOfReportProfile(const QUuid &reportProfileId) const
{
    // Returns -1 when the id is absent, and every caller checks for that before using the index.
    for (int i = 0; i < m_reportProfiles.size(); ++i) {
        if (m_reportProfiles.at(i).reportProfileId() == reportProfileId)
            return i;
    }
    return -1;
}

QDateTime ReportScheduler::computeNextAutomaticSendTimestamp(const ReportProfile &reportProfile) const
{
    const QUuid id = reportProfile.reportProfileId();
    // The leading :: calls the free function of the same name. A missing cursor or retry reaches
    // it as an invalid QDateTime.
    return ::computeNextAutomaticSendTimestamp(reportProfile, m_scheduleCursors.value(id),
                                               m_retryTimestamps.value(id), m_clock());
}

ReportProfile ReportScheduler::withNextAutomaticSendTimestamp(const ReportProfile &reportProfile) const
{
    ReportProfile profile = reportProfile;
    profile.setNextAutomaticSendTimestamp(computeNextAutomaticSendTimestamp(reportProfile));
    return profile;
}

// Schedule

void ReportScheduler::startReportTimer()
{
    // The timer is created here rather than in the constructor, so nothing is checked before this
    // is called.
    m_reportTimer = new QTimer(this);
    m_reportTimer->setInterval(reportTimerInterval);
    m_reportTimer->setSingleShot(false);
    connect(m_reportTimer, &QTimer::timeout, this, &ReportScheduler::checkReportSchedules);
    m_reportTimer->start();
    // Zero delay: the first check runs as soon as the event loop turns, not a minute later.
    QTimer::singleShot(0, this, &ReportScheduler::checkReportSchedules);
}

void ReportScheduler::checkReportSchedules()
{
    const QDateTime now = m_clock();
    // The loop runs over a copy, because the queue may start a job synchronously, and that job can
    // change m_reportProfiles before the loop ends.
    const ReportProfiles profiles = m_reportProfiles;
    for (const ReportProfile &profile : profiles) {
        const QUuid id = profile.reportProfileId();
        const QDateTime retryAt = m_retryTimestamps.value(id);
        // A profile is skipped while it is disabled, while its previous automatic report is still
        // running, or until its retry time has come.
        if (!profile.enabled() || m_automaticInFlight.contains(id) || (retryAt.isValid() && now < retryAt))
            continue;

        const ReportRange range = reportRange(profile, now);
        // A report is due only when the range that reportRange returns ends after the cursor. For
        // example, with the cursor at Monday 00:00, a range ending Monday 00:00 sends nothing, and
        // the next period's later end sends. An invalid end means there is no period to send.
        if (!range.to.isValid() || !(range.to > m_scheduleCursors.value(id)))
            continue;

        qCInfo(dcChargingSessions()) << "Triggering automatic report profile" << id.toString(QUuid::WithoutBraces)
                                     << "for range" << range.from << "to" << range.to;
        // The mark is set before queuing, so a later tick cannot queue a second report while this
        // one waits or runs.
        m_automaticInFlight.insert(id);
        ProcessReply *reply = startProfileReport(profile, range, true);
        connect(reply, &ProcessReply::finished, this, [this, id, reply] {
            onAutomaticReportFinished(id, reply);
        });
    }
}

void ReportScheduler::onAutomaticReportFinished(const QUuid &reportProfileId, ProcessReply *reply)
{
    // The mark is cleared whatever the outcome, so the next tick checks the profile again.
    m_automaticInFlight.remove(reportProfileId);
    const int index = indexOfReportProfile(reportProfileId);
    // No retry is set after a success, or when the profile has been removed or disabled in the
    // meantime.
    if (reply->error() == ChargingSessionsManager::ChargingSessionsErrorNoError || index < 0 || !m_reportProfiles.at(index).enabled())
        return;

    const QDateTime retryAt = m_clock().addSecs(automaticRetryDelaySeconds);
    m_retryTimestamps.insert(reportProfileId, retryAt);
    qCWarning(dcChargingSessions()) << "Automatic report profile" << reportProfileId.toString(QUuid::WithoutBraces)
                                    << "will be retried at" << retryAt;
    const ReportProfile profile = m_reportProfiles.at(index);
    // Announced so listeners can fetch the next send time again, since it now takes the retry time
    // into account.
    emit reportProfileChanged(profile);
}

ProcessReply *ReportScheduler::sendReportProfile(const QUuid &reportProfileId)
{
    const int index = indexOfReportProfile(reportProfileId);
    if (index < 0) {
        // Even an unknown id gets a reply. It is already finished with NotFound when it is
        // returned.
        ProcessReply *reply = ReportJob::createReply(parent());
        reply->finish(ChargingSessionsManager::ChargingSessionsErrorReportProfileNotFound);
        return reply;
    }

    // From 00:00 on the first day of the current period up to now.
    const ReportProfile profile = m_reportProfiles.at(index);
    const QDateTime now = m_clock();
    ReportRange range;
    // A manual send is not automatic, so its delivery never moves the cursor or changes retries.
    range.from = initialScheduleCursor(profile, now);
    range.to = now;
    return startProfileReport(profile, range, false);
}

ProcessReply *ReportScheduler::startProfileReport(const ReportProfile &reportProfile, const ReportRange &range, bool automatic)
{
    // The reply belongs to the scheduler's parent, while the queue reparents the job to itself.
    ProcessReply *reply = ReportJob::createReply(parent());
    ReportProfileJob *job = new ReportProfileJob(reportProfile, range, reply, m_services);
    // Only automatic jobs get the scheduler and the cursor as it stood at queuing;
    // matchesCurrentSchedule later compares against that cursor.
    if (automatic)
        job->setAutomatic(this, m_scheduleCursors.value(reportProfile.reportProfileId()));
    m_reportQueue->queueProfileReport(job);
    return reply;
}

bool ReportScheduler::isObsolete(const ReportProfileJob &job) const
{
    // A manual job is never obsolete.
    return job.automatic() && !matchesCurrentSchedule(job);
}

bool ReportScheduler::matchesCurrentSchedule(const ReportProfileJob &job) const
{
    const QUuid id = job.profile().reportProfileId();
    const int index = indexOfReportProfile(id);
    if (index < 0)
        return false;
    const ReportProfile &current = m_reportProfiles.at(index);
    // The job still matches only if the profile is enabled, has the same schedule fields and has
    // an unchanged cursor. Re-enabling or rescheduling resets the cursor, and another delivery
    // advances it, so either one makes the job stale.
    return current.enabled() && current.hasSameSchedule(job.profile())
            && m_scheduleCursors.value(id) == job.cursorAtStart();
}

void ReportScheduler::recordAutomaticDelivery(const ReportProfileJob &job)
{
    const QUuid id = job.profile().reportProfileId();
    qCInfo(dcChargingSessions()) << "Successfully sent automatic report profile" << id.toString(QUuid::WithoutBraces);
    const int index = indexOfReportProfile(id);
    if (index < 0)
        return;

    // A profile that was edited while its report was made keeps its new schedule.
    if (matchesCurrentSchedule(job))
        m_scheduleCursors.insert(id, job.range().to);
    // The last send time is set even when the cursor is kept, because a report did go out.
    ReportProfile profile = m_reportProfiles.at(index);
    profile.setLastAutomaticSentTimestamp(m_clock().toUTC());
    m_reportProfiles[index] = profile;
    // A successful send clears any pending retry.
    m_retryTimestamps.remove(id);

    // A failed write is only logged. Memory already holds the new cursor and timestamp, which the
    // file lacks until a later successful persist.
    if (!ReportProfileSettings::persistReportProfile(profile, m_scheduleCursors.value(id)))
        qCCritical(dcChargingSessions()) << "Failed to persist delivered report profile state" << id.toString(QUuid::WithoutBraces);
    emit reportProfileChanged(profile);
}
