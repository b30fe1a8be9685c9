// The report profile part of ChargingSessionsManager: validating, storing,
// loading and listing profiles.

#include "chargingsessionsmanager.h"

#include "chargingsessionslogging.h"
#include "chargingsessionssettings.h"
#include "emailaddress.h"
#include "reportperiods.h"

namespace {

// Parent settings group; each profile is stored in a child group named by its id in the form
// profileGroupName() gives.
const QString profilesGroup = QStringLiteral("reportProfiles");

// Upper bound for customDayCount, checked only when the period is ReportPeriodCustomDays.
constexpr uint maximumCustomDayCount = 365;

// The one spelling every write uses: the id without braces, in the lowercase hex QUuid::toString()
// produces. readReportProfiles() treats any other spelling of the same id as misspelled.
QString profileGroupName(const QUuid &reportProfileId)
{
    return reportProfileId.toString(QUuid::WithoutBraces);
}

// An invalid date-time is stored as an empty string, so reading it back gives an invalid QDateTime
// again instead of some parsed value.
QString isoTextOrEmpty(const QDateTime &dateTime)
{
    return dateTime.isValid() ? dateTime.toString(Qt::ISODate) : QString();
}

// The "All" type must carry no ids, because it means every thing. Each other type needs at least
// one id; a chargers selection with an empty list is rejected.
bool hasValidSelection(const ReportProfile &profile)
{
    if (profile.selectionType() == ReportProfile::ReportSelectionTypeAll)
        return profile.selectedThingIds().isEmpty();
    return !profile.selectedThingIds().isEmpty();
}

// Fails on the first null id or the first id seen twice. An empty list passes here;
// hasValidSelection() decides whether empty is allowed.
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

// Each address must pass EmailAddress::isExactly(). An empty list passes here;
// validateReportProfile() rejects it before this is called.
bool hasValidRecipients(const ReportProfile &profile)
{
    const QStringList recipients = profile.recipientEmails();
    for (const QString &recipient : recipients) {
        if (!EmailAddress::isExactly(recipient))
            return false;
    }
    return true;
}

// The profile in the current group of settings; validated by the caller.
ReportProfile readReportProfile(const QSettings &settings, const QUuid &reportProfileId, QDateTime *scheduleCursor)
{
    // Absent keys take the defaults below: disabled, selection type 0, period 1, one custom day. A
    // missing name or send time leaves the profile invalid, and the caller drops it.
    ReportProfile profile;
    profile.setReportProfileId(reportProfileId);
    profile.setName(settings.value(QStringLiteral("name")).toString());
    profile.setReporterName(settings.value(QStringLiteral("reporterName")).toString());
    profile.setEnabled(settings.value(QStringLiteral("enabled"), false).toBool());
    profile.setRecipientEmails(settings.value(QStringLiteral("recipientEmails")).toStringList());
    profile.setSelectionType(static_cast<ReportProfile::ReportSelectionType>(settings.value(QStringLiteral("selectionType"), 0).toInt()));

    QList<ThingId> thingIds;
    const QStringList thingIdTexts = settings.value(QStringLiteral("selectedThingIds")).toStringList();
    for (const QString &thingIdText : thingIdTexts)
        thingIds.append(QUuid::fromString(thingIdText));
    profile.setSelectedThingIds(thingIds);

    profile.setReportPeriod(static_cast<ReportProfile::ReportPeriod>(settings.value(QStringLiteral("reportPeriod"), 1).toInt()));
    profile.setCustomDayCount(settings.value(QStringLiteral("customDayCount"), 1).toUInt());
    profile.setCustomAnchorDate(QDate::fromString(settings.value(QStringLiteral("customAnchorDate")).toString(), Qt::ISODate));
    // Same "HH:mm" format persistReportProfile() writes. An absent or unparsable value gives an
    // invalid time, which validation rejects.
    profile.setSendTime(QTime::fromString(settings.value(QStringLiteral("sendTime")).toString(), QStringLiteral("HH:mm")));

    const QDateTime lastSent = QDateTime::fromString(settings.value(QStringLiteral("lastAutomaticSentTimestamp")).toString(), Qt::ISODate);
    // Normalised to UTC on load; an invalid value stays invalid.
    profile.setLastAutomaticSentTimestamp(lastSent.isValid() ? lastSent.toUTC() : QDateTime());
    *scheduleCursor = QDateTime::fromString(settings.value(QStringLiteral("scheduleCursor")).toString(), Qt::ISODate);
    return profile;
}

}

// Stored profiles keep the next send timestamp empty; it is computed here on every call from the
// current cursor, retry time and clock.
ReportProfiles ChargingSessionsManager::reportProfiles() const
{
    ReportProfiles profiles;
    for (const ReportProfile &profile : m_reportProfiles)
        profiles.append(withNextAutomaticSendTimestamp(profile));
    return profiles;
}

// Checks run in order and the first failure returns. A bad thing id gets its own error code only
// when every other rule holds. Enum values are compared as uint, so a negative stored value such
// as -1 becomes 4294967295 and fails the upper-bound check.
ChargingSessionsManager::ChargingSessionsError ChargingSessionsManager::validateReportProfile(const ReportProfile &profile) const
{
    if (profile.name().trimmed().isEmpty() || profile.reporterName().trimmed().isEmpty())
        return ChargingSessionsErrorInvalidReportProfile;
    if (profile.recipientEmails().isEmpty() || !profile.sendTime().isValid())
        return ChargingSessionsErrorInvalidReportProfile;
    if (static_cast<uint>(profile.reportPeriod()) > ReportProfile::ReportPeriodCustomDays
            || static_cast<uint>(profile.selectionType()) > ReportProfile::ReportSelectionTypeCars)
        return ChargingSessionsErrorInvalidReportProfile;
    if (!hasValidRecipients(profile))
        return ChargingSessionsErrorInvalidReportProfile;
    // Day count and anchor date only matter for custom periods; for other periods any values are
    // accepted.
    if (profile.reportPeriod() == ReportProfile::ReportPeriodCustomDays
            && (profile.customDayCount() < 1 || profile.customDayCount() > maximumCustomDayCount
                || !profile.customAnchorDate().isValid()))
        return ChargingSessionsErrorInvalidReportProfile;
    if (!hasValidSelection(profile))
        return ChargingSessionsErrorInvalidReportProfile;
    if (!hasValidThingIds(profile))
        return ChargingSessionsErrorInvalidThingId;
    return ChargingSessionsErrorNoError;
}

// The caller's id and timestamps are ignored: a new id is created and both timestamps are cleared.
// Settings are written before memory changes, so a failed write leaves no trace of the profile.
ChargingSessionsManager::ChargingSessionsError ChargingSessionsManager::addReportProfile(const ReportProfile &reportProfile, ReportProfile *addedProfile)
{
    const ChargingSessionsError validation = validateReportProfile(reportProfile);
    if (validation != ChargingSessionsErrorNoError)
        return validation;

    ReportProfile profile = reportProfile;
    profile.setReportProfileId(QUuid::createUuid());
    profile.setLastAutomaticSentTimestamp(QDateTime());
    profile.setNextAutomaticSendTimestamp(QDateTime());
    // The first period is measured from the moment of creation, through initialScheduleCursor().
    const QDateTime cursor = initialScheduleCursor(profile, m_clock());
    if (!persistReportProfile(profile, cursor))
        return ChargingSessionsErrorInternalError;

    m_reportProfiles.append(profile);
    m_scheduleCursors.insert(profile.reportProfileId(), cursor);
    // The out parameter is optional; when given, it receives the profile with its next send time
    // filled in.
    if (addedProfile)
        *addedProfile = withNextAutomaticSendTimestamp(profile);
    qCDebug(dcChargingSessions()) << "Report profile added:" << profile;
    emit reportProfileAdded(profile);
    return ChargingSessionsErrorNoError;
}

ChargingSessionsManager::ChargingSessionsError ChargingSessionsManager::updateReportProfile(const ReportProfile &reportProfile, ReportProfile *updatedProfile)
{
    // The lookup comes before validation, so an unknown id gives NotFound even when the profile is
    // also invalid.
    const int index = indexOfReportProfile(reportProfile.reportProfileId());
    if (index < 0)
        return ChargingSessionsErrorReportProfileNotFound;
    const ChargingSessionsError validation = validateReportProfile(reportProfile);
    if (validation != ChargingSessionsErrorNoError)
        return validation;

    const ReportProfile stored = m_reportProfiles.at(index);
    ReportProfile profile = reportProfile;
    // The caller cannot set the last sent time; it is always carried over from the stored profile.
    profile.setLastAutomaticSentTimestamp(stored.lastAutomaticSentTimestamp());
    profile.setNextAutomaticSendTimestamp(QDateTime());

    // The send time is not part of this: moving it within the day keeps the
    // period that is due.
    const bool scheduleChanged = profile.reportPeriod() != stored.reportPeriod()
            || profile.customDayCount() != stored.customDayCount()
            || profile.customAnchorDate() != stored.customAnchorDate();
    const QUuid id = profile.reportProfileId();
    // Without a schedule change or re-enabling, the existing cursor is kept, so the period
    // currently due is still reported.
    QDateTime cursor = m_scheduleCursors.value(id);
    // Periods that passed while the profile was disabled are never reported.
    if ((!stored.enabled() && profile.enabled()) || scheduleChanged)
        cursor = initialScheduleCursor(profile, m_clock());

    // Persisted first: if the write fails, the in-memory profile, cursor and retry state all stay
    // as they were.
    if (!persistReportProfile(profile, cursor))
        return ChargingSessionsErrorInternalError;

    // A disabled profile drops its pending retry and in-flight mark. A job already queued for it
    // is then dropped as obsolete, because matchesCurrentSchedule() requires the profile to be
    // enabled.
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
    return ChargingSessionsErrorNoError;
}

ChargingSessionsManager::ChargingSessionsError ChargingSessionsManager::removeReportProfile(const QUuid &reportProfileId)
{
    const int index = indexOfReportProfile(reportProfileId);
    if (index < 0)
        return ChargingSessionsErrorReportProfileNotFound;
    // The settings are removed first; if that commit fails, the profile stays loaded and listed.
    if (!removePersistedReportProfile(reportProfileId))
        return ChargingSessionsErrorInternalError;

    m_reportProfiles.removeAt(index);
    m_scheduleCursors.remove(reportProfileId);
    m_retryTimestamps.remove(reportProfileId);
    m_automaticInFlight.remove(reportProfileId);
    qCDebug(dcChargingSessions()) << "Report profile removed:" << reportProfileId.toString(QUuid::WithoutBraces);
    emit reportProfileRemoved(reportProfileId);
    return ChargingSessionsErrorNoError;
}

// Writes every field into the profile's canonical group and commits once; the return value is the
// commit result. The formats written here (braceless ids, ISO dates, "HH:mm") are the ones
// readReportProfile() parses.
bool ChargingSessionsManager::persistReportProfile(const ReportProfile &profile, const QDateTime &scheduleCursor) const
{
    QStringList thingIds;
    const QList<ThingId> selectedThingIds = profile.selectedThingIds();
    for (const ThingId &thingId : selectedThingIds)
        thingIds.append(thingId.toString(QUuid::WithoutBraces));

    ChargingSessionsSettings settings;
    settings.beginGroup(profilesGroup);
    settings.beginGroup(profileGroupName(profile.reportProfileId()));
    settings.writeValue(QStringLiteral("name"), profile.name());
    settings.writeValue(QStringLiteral("enabled"), profile.enabled());
    settings.writeValue(QStringLiteral("reporterName"), profile.reporterName());
    // Written by older versions; the reporter's address now comes from the mail API.
    settings.removeEntry(QStringLiteral("reporterEmail"));
    settings.writeValue(QStringLiteral("recipientEmails"), profile.recipientEmails());
    settings.writeValue(QStringLiteral("selectionType"), static_cast<int>(profile.selectionType()));
    settings.writeValue(QStringLiteral("selectedThingIds"), thingIds);
    settings.writeValue(QStringLiteral("reportPeriod"), static_cast<int>(profile.reportPeriod()));
    settings.writeValue(QStringLiteral("customDayCount"), profile.customDayCount());
    settings.writeValue(QStringLiteral("customAnchorDate"), profile.customAnchorDate().toString(Qt::ISODate));
    settings.writeValue(QStringLiteral("sendTime"), profile.sendTime().toString(QStringLiteral("HH:mm")));
    // Stored in UTC; an invalid timestamp is written as an empty string.
    settings.writeValue(QStringLiteral("lastAutomaticSentTimestamp"), isoTextOrEmpty(profile.lastAutomaticSentTimestamp().toUTC()));
    settings.writeValue(QStringLiteral("scheduleCursor"), isoTextOrEmpty(scheduleCursor));
    settings.endGroup();
    settings.endGroup();
    return settings.commit();
}

// Removes the profile's whole child group in one entry.
bool ChargingSessionsManager::removePersistedReportProfile(const QUuid &reportProfileId) const
{
    ChargingSessionsSettings settings;
    settings.beginGroup(profilesGroup);
    settings.removeEntry(profileGroupName(reportProfileId));
    settings.endGroup();
    return settings.commit();
}

void ChargingSessionsManager::loadReportProfiles()
{
    // Reading must come first: canonicaliseProfileGroups() finds each misspelled group's profile
    // among the loaded ones by index.
    const QStringList misspelledGroups = readReportProfiles();
    qCDebug(dcChargingSessions()) << "Loaded" << m_reportProfiles.count() << "report profiles";
    canonicaliseProfileGroups(misspelledGroups);
}

// Returns the groups of loaded profiles whose names are not spelled the way
// profiles are written.
QStringList ChargingSessionsManager::readReportProfiles()
{
    ChargingSessionsSettings settings;
    settings.beginGroup(profilesGroup);
    const QStringList groups = settings.childGroups();
    QStringList misspelledGroups;
    for (const QString &group : groups) {
        // Groups whose names are not ids are skipped. QUuid::fromString() also accepts braces and
        // capitals, which is how misspelled groups are recognised at all.
        const QUuid id = QUuid::fromString(group);
        if (id.isNull())
            continue;
        // A group such as "{...}" or one in capitals parses to the same id but differs from the
        // canonical name.
        const bool misspelled = group != profileGroupName(id);
        // One profile in two spellings: the canonical group is the one written since.
        if (indexOfReportProfile(id) >= 0 || (misspelled && groups.contains(profileGroupName(id)))) {
            if (misspelled)
                misspelledGroups.append(group);
            continue;
        }

        settings.beginGroup(group);
        QDateTime cursor;
        const ReportProfile profile = readReportProfile(settings, id, &cursor);
        settings.endGroup();

        // An invalid profile is skipped, but its group is left in the settings untouched.
        if (validateReportProfile(profile) != ChargingSessionsErrorNoError) {
            qCWarning(dcChargingSessions()) << "Ignoring invalid persisted report profile" << group;
            continue;
        }
        // With no stored cursor, the schedule starts from now, so periods before loading are not
        // reported.
        if (!cursor.isValid())
            cursor = initialScheduleCursor(profile, m_clock());
        m_reportProfiles.append(profile);
        m_scheduleCursors.insert(id, cursor);
        // A loaded profile in a misspelled group is listed so that it is rewritten under the
        // canonical name.
        if (misspelled)
            misspelledGroups.append(group);
    }
    return misspelledGroups;
}

void ChargingSessionsManager::canonicaliseProfileGroups(const QStringList &misspelledGroups)
{
    // Every later write goes to the canonical group: left as it is, a group
    // spelled otherwise ("{...}", capitals) would load as a second copy of the
    // profile after the next restart, or bring back one that was removed.
    for (const QString &group : misspelledGroups) {
        // The misspelled name still parses to the profile's id.
        const int index = indexOfReportProfile(QUuid::fromString(group));
        if (index >= 0) {
            const ReportProfile &profile = m_reportProfiles.at(index);
            // If rewriting fails, the old group is kept so the profile is not lost; the next load
            // tries again. When no profile with that id is loaded, the group is removed without
            // any rewrite.
            if (!persistReportProfile(profile, m_scheduleCursors.value(profile.reportProfileId())))
                continue;
        }
        ChargingSessionsSettings settings;
        settings.beginGroup(profilesGroup);
        settings.removeEntry(group);
        settings.endGroup();
        // Logged only when the removal was committed; otherwise the group stays and is handled
        // again on the next load.
        if (settings.commit())
            qCInfo(dcChargingSessions()) << "Report profile group" << group << "now stored as" << profileGroupName(QUuid::fromString(group));
    }
}


// Linear search by id; returns -1 when no loaded profile has that id.
int ChargingSessionsManager::indexOfReportProfile(const QUuid &reportProfileId) const
{
    for (int i = 0; i < m_reportProfiles.size(); ++i) {
        if (m_reportProfiles.at(i).reportProfileId() == reportProfileId)
            return i;
    }
    return -1;
}

QDateTime ChargingSessionsManager::computeNextAutomaticSendTimestamp(const ReportProfile &reportProfile) const
{
    const QUuid id = reportProfile.reportProfileId();
    // A profile without a cursor or retry entry passes a default-constructed, invalid QDateTime
    // for it.
    return ::computeNextAutomaticSendTimestamp(reportProfile, m_scheduleCursors.value(id),
                                               m_retryTimestamps.value(id), m_clock());
}

// Every profile handed out or emitted by add and update goes through here, so the stored copy
// never carries a stale next send time.
ReportProfile ChargingSessionsManager::withNextAutomaticSendTimestamp(const ReportProfile &reportProfile) const
{
    ReportProfile profile = reportProfile;
    profile.setNextAutomaticSendTimestamp(computeNextAutomaticSendTimestamp(reportProfile));
    return profile;
}
