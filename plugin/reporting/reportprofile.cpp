/*
 * Stores the fields of one report profile and compares profiles. It registers the profile types
 * with Qt's meta-type system and gives the list wrapper the count, get and put members that
 * scripts and JSON-RPC can call. Each setter stores its value as given and checks no range, so an
 * unknown period, a zero day count or an invalid time survives until some other code looks at it.
 * Equality covers every field, while hasSameSchedule() looks only at the calendar fields.
 */
#include "reportprofile.h"

QUuid ReportProfile::reportProfileId() const
{
    return m_reportProfileId;
}

void ReportProfile::setReportProfileId(const QUuid &reportProfileId)
{
    m_reportProfileId = reportProfileId;
}

QString ReportProfile::name() const
{
    return m_name;
}

void ReportProfile::setName(const QString &name)
{
    m_name = name;
}

bool ReportProfile::enabled() const
{
    return m_enabled;
}

void ReportProfile::setEnabled(bool enabled)
{
    m_enabled = enabled;
}

QString ReportProfile::reporterName() const
{
    return m_reporterName;
}

void ReportProfile::setReporterName(const QString &reporterName)
{
    m_reporterName = reporterName;
}

QStringList ReportProfile::recipientEmails() const
{
    return m_recipientEmails;
}

void ReportProfile::setRecipientEmails(const QStringList &recipientEmails)
{
    m_recipientEmails = recipientEmails;
}

ReportProfile::ReportSelectionType ReportProfile::selectionType() const
{
    return m_selectionType;
}

void ReportProfile::setSelectionType(ReportSelectionType selectionType)
{
    m_selectionType = selectionType;
}

QList<ThingId> ReportProfile::selectedThingIds() const
{
    return m_selectedThingIds;
}

void ReportProfile::setSelectedThingIds(const QList<ThingId> &selectedThingIds)
{
    m_selectedThingIds = selectedThingIds;
}

ReportProfile::ReportPeriod ReportProfile::reportPeriod() const
{
    return m_reportPeriod;
}

void ReportProfile::setReportPeriod(ReportPeriod reportPeriod)
{
    m_reportPeriod = reportPeriod;
}

uint ReportProfile::customDayCount() const
{
    return m_customDayCount;
}

void ReportProfile::setCustomDayCount(uint customDayCount)
{
    // Zero is stored unchanged; the period code in reportperiods.cpp reads any value below 1 as 1.
    m_customDayCount = customDayCount;
}

QDate ReportProfile::customAnchorDate() const
{
    return m_customAnchorDate;
}

void ReportProfile::setCustomAnchorDate(const QDate &customAnchorDate)
{
    m_customAnchorDate = customAnchorDate;
}

QTime ReportProfile::sendTime() const
{
    return m_sendTime;
}

void ReportProfile::setSendTime(const QTime &sendTime)
{
    // An invalid time is kept; reportperiods.cpp's atTimeOfDay then returns an invalid date-time
    // for it.
    m_sendTime = sendTime;
}

QDateTime ReportProfile::lastAutomaticSentTimestamp() const
{
    return m_lastAutomaticSentTimestamp;
}

void ReportProfile::setLastAutomaticSentTimestamp(const QDateTime &lastAutomaticSentTimestamp)
{
    // No conversion happens here; the settings code turns values it reads into UTC before setting
    // them.
    m_lastAutomaticSentTimestamp = lastAutomaticSentTimestamp;
}

QDateTime ReportProfile::nextAutomaticSendTimestamp() const
{
    return m_nextAutomaticSendTimestamp;
}

void ReportProfile::setNextAutomaticSendTimestamp(const QDateTime &nextAutomaticSendTimestamp)
{
    m_nextAutomaticSendTimestamp = nextAutomaticSendTimestamp;
}

bool ReportProfile::hasSameSchedule(const ReportProfile &other) const
{
    // The name, the enabled state, the recipients, the selection and both timestamps play no part,
    // so editing them leaves the calendar as it was.
    return m_reportPeriod == other.m_reportPeriod
            && m_customDayCount == other.m_customDayCount
            && m_customAnchorDate == other.m_customAnchorDate
            && m_sendTime == other.m_sendTime;
}

bool ReportProfile::operator==(const ReportProfile &other) const
{
    // Both timestamps are included, so two profiles that differ only in a recomputed next send
    // time do not compare equal.
    return m_reportProfileId == other.m_reportProfileId
            && m_name == other.m_name
            && m_enabled == other.m_enabled
            && m_reporterName == other.m_reporterName
            && m_recipientEmails == other.m_recipientEmails
            && m_selectionType == other.m_selectionType
            && m_selectedThingIds == other.m_selectedThingIds
            && hasSameSchedule(other)
            && m_lastAutomaticSentTimestamp == other.m_lastAutomaticSentTimestamp
            && m_nextAutomaticSendTimestamp == other.m_nextAutomaticSendTimestamp;
}

bool ReportProfile::operator!=(const ReportProfile &other) const
{
    return !(*this == other);
}

void ReportProfile::registerMetaTypes()
{
    // Registration is needed before these types can travel inside a QVariant or through queued
    // signals.
    qRegisterMetaType<ReportProfile>();
    qRegisterMetaType<ReportProfiles>();
    qRegisterMetaType<QList<ThingId>>();
}

ReportProfiles::ReportProfiles(const QList<ReportProfile> &other)
    : QList<ReportProfile>(other)
{
}

int ReportProfiles::count() const
{
    // size() is narrowed to int for the count property.
    return int(size());
}

QVariant ReportProfiles::get(int index) const
{
    // An index out of range returns an invalid QVariant rather than failing an assertion in at().
    if (index < 0 || index >= size())
        return QVariant();
    return QVariant::fromValue(at(index));
}

void ReportProfiles::put(const QVariant &variant)
{
    // A variant that holds no profile and converts to none gives a default profile.
    append(variant.value<ReportProfile>());
}

QDebug operator<<(QDebug debug, const ReportProfile &profile)
{
    // Restores the stream's spacing when the function returns, so the nospace() below does not
    // reach the caller.
    QDebugStateSaver saver(debug);
    // Q_ENUM lets QDebug print the period by its enumerator name. The send time shows only hours
    // and minutes.
    debug.nospace() << "ReportProfile(" << profile.reportProfileId().toString(QUuid::WithoutBraces)
                    << ", " << profile.name() << ", " << (profile.enabled() ? "enabled" : "disabled")
                    << ", " << profile.reportPeriod() << ", send at " << profile.sendTime().toString(QStringLiteral("HH:mm"))
                    << ")";
    return debug;
}
