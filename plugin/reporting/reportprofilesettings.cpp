/*
 * Reads and writes report profiles in the charging sessions settings. Each profile has its own
 * subgroup under the reportProfiles group, named by its id without braces. Next to the profile
 * fields, each subgroup also holds the schedule cursor, which is not part of ReportProfile.
 * readReportProfiles() brings back the group name with each profile, so a caller can remove a
 * group by name through removeProfileGroup(). Every write or removal opens its own settings object
 * and reports whether commit() succeeded.
 */
#include "reportprofilesettings.h"

#include "chargingsessionssettings.h"

namespace {

const QString profilesGroup = QStringLiteral("reportProfiles");

QString isoTextOrEmpty(const QDateTime &dateTime)
{
    // An invalid date-time is stored as an empty string. QDateTime::fromString later reads that
    // back as invalid, meaning none.
    return dateTime.isValid() ? dateTime.toString(Qt::ISODate) : QString();
}

// The profile in the current group of settings.
ReportProfile readReportProfile(const QSettings &settings, const QUuid &reportProfileId)
{
    ReportProfile profile;
    profile.setReportProfileId(reportProfileId);
    profile.setName(settings.value(QStringLiteral("name")).toString());
    profile.setReporterName(settings.value(QStringLiteral("reporterName")).toString());
    // A missing key gives false, so a profile never written as enabled stays off.
    profile.setEnabled(settings.value(QStringLiteral("enabled"), false).toBool());
    profile.setRecipientEmails(settings.value(QStringLiteral("recipientEmails")).toStringList());
    // The stored integer is cast without checking, so unknown values reach the profile unchanged.
    // A missing key gives 0, selection of all things.
    profile.setSelectionType(static_cast<ReportProfile::ReportSelectionType>(settings.value(QStringLiteral("selectionType"), 0).toInt()));

    QList<ThingId> thingIds;
    const QStringList thingIdTexts = settings.value(QStringLiteral("selectedThingIds")).toStringList();
    for (const QString &thingIdText : thingIdTexts)
        thingIds.append(QUuid::fromString(thingIdText));
    profile.setSelectedThingIds(thingIds);

    // A missing key gives 1, a monthly period, matching the profile's default.
    profile.setReportPeriod(static_cast<ReportProfile::ReportPeriod>(settings.value(QStringLiteral("reportPeriod"), 1).toInt()));
    // A missing key gives 1; a stored 0 is kept as 0.
    profile.setCustomDayCount(settings.value(QStringLiteral("customDayCount"), 1).toUInt());
    // An empty or malformed text gives an invalid date, meaning no anchor.
    profile.setCustomAnchorDate(QDate::fromString(settings.value(QStringLiteral("customAnchorDate")).toString(), Qt::ISODate));
    // The format has hours and minutes only, so any seconds of a send time are lost across a write
    // and read.
    profile.setSendTime(QTime::fromString(settings.value(QStringLiteral("sendTime")).toString(), QStringLiteral("HH:mm")));

    const QDateTime lastSent = QDateTime::fromString(settings.value(QStringLiteral("lastAutomaticSentTimestamp")).toString(), Qt::ISODate);
    // Stored times are brought to UTC, as the profile's field is held in UTC.
    profile.setLastAutomaticSentTimestamp(lastSent.isValid() ? lastSent.toUTC() : QDateTime());
    return profile;
}

}

namespace ReportProfileSettings {

QString profileGroupName(const QUuid &reportProfileId)
{
    return reportProfileId.toString(QUuid::WithoutBraces);
}

QList<StoredProfile> readReportProfiles()
{
    ChargingSessionsSettings settings;
    settings.beginGroup(profilesGroup);
    const QStringList groups = settings.childGroups();
    QList<StoredProfile> storedProfiles;
    for (const QString &group : groups) {
        const QUuid id = QUuid::fromString(group);
        // Groups whose name is not a UUID are skipped here. They can still be removed through
        // removeProfileGroup() using the group name.
        if (id.isNull())
            continue;
        settings.beginGroup(group);
        StoredProfile stored;
        stored.group = group;
        stored.profile = readReportProfile(settings, id);
        // A missing or empty cursor reads as invalid; computeNextAutomaticSendTimestamp then
        // starts from initialScheduleCursor().
        stored.scheduleCursor = QDateTime::fromString(settings.value(QStringLiteral("scheduleCursor")).toString(), Qt::ISODate);
        settings.endGroup();
        storedProfiles.append(stored);
    }
    return storedProfiles;
}

bool persistReportProfile(const ReportProfile &profile, const QDateTime &scheduleCursor)
{
    QStringList thingIds;
    const QList<ThingId> selectedThingIds = profile.selectedThingIds();
    for (const ThingId &thingId : selectedThingIds)
        thingIds.append(thingId.toString(QUuid::WithoutBraces));

    ChargingSessionsSettings settings;
    settings.beginGroup(profilesGroup);
    // The group name is the id without braces, the same form readReportProfiles() parses back.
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
    // The day count is written as given, 0 included.
    settings.writeValue(QStringLiteral("customDayCount"), profile.customDayCount());
    settings.writeValue(QStringLiteral("customAnchorDate"), profile.customAnchorDate().toString(Qt::ISODate));
    settings.writeValue(QStringLiteral("sendTime"), profile.sendTime().toString(QStringLiteral("HH:mm")));
    // Written in UTC to match how it is read back.
    settings.writeValue(QStringLiteral("lastAutomaticSentTimestamp"), isoTextOrEmpty(profile.lastAutomaticSentTimestamp().toUTC()));
    settings.writeValue(QStringLiteral("scheduleCursor"), isoTextOrEmpty(scheduleCursor));
    settings.endGroup();
    settings.endGroup();
    // The values above take effect only if commit() succeeds; its result is passed on to the
    // caller.
    return settings.commit();
}

bool removePersistedReportProfile(const QUuid &reportProfileId)
{
    return removeProfileGroup(profileGroupName(reportProfileId));
}

bool removeProfileGroup(const QString &group)
{
    ChargingSessionsSettings settings;
    settings.beginGroup(profilesGroup);
    // Removing the group name removes every key of that profile at once.
    settings.removeEntry(group);
    settings.endGroup();
    return settings.commit();
}

}
