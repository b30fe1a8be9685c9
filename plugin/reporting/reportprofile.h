#ifndef REPORTPROFILE_H
#define REPORTPROFILE_H

#include "typeutils.h"

#include <QDate>
#include <QDateTime>
#include <QDebug>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QTime>
#include <QUuid>
#include <QVariant>

// One recurring e-mail report: who it goes to, which chargers or cars it
// covers, how long a period is and at which local time of day a finished
// period is sent. A gadget, so the JSON-RPC layer packs it by property name.
// The id and the timestamps belong to the server: the manager sets them.
class ReportProfile
{
    Q_GADGET
    Q_PROPERTY(QUuid reportProfileId READ reportProfileId WRITE setReportProfileId USER true)
    Q_PROPERTY(QString name READ name WRITE setName)
    Q_PROPERTY(bool enabled READ enabled WRITE setEnabled)
    Q_PROPERTY(QString reporterName READ reporterName WRITE setReporterName)
    Q_PROPERTY(QStringList recipientEmails READ recipientEmails WRITE setRecipientEmails)
    Q_PROPERTY(ReportSelectionType selectionType READ selectionType WRITE setSelectionType)
    Q_PROPERTY(QList<ThingId> selectedThingIds READ selectedThingIds WRITE setSelectedThingIds)
    Q_PROPERTY(ReportPeriod reportPeriod READ reportPeriod WRITE setReportPeriod)
    Q_PROPERTY(uint customDayCount READ customDayCount WRITE setCustomDayCount)
    Q_PROPERTY(QDate customAnchorDate READ customAnchorDate WRITE setCustomAnchorDate)
    Q_PROPERTY(QTime sendTime READ sendTime WRITE setSendTime)
    Q_PROPERTY(QDateTime lastAutomaticSentTimestamp READ lastAutomaticSentTimestamp)
    Q_PROPERTY(QDateTime nextAutomaticSendTimestamp READ nextAutomaticSendTimestamp)

public:
    // A fixed underlying type: values read from files or clients may lie
    // outside the enumerators until validation refuses them.
    enum ReportPeriod : int {
        ReportPeriodWeekly = 0,
        ReportPeriodMonthly = 1,
        ReportPeriodQuarterly = 2,
        ReportPeriodCustomDays = 3
    };
    Q_ENUM(ReportPeriod)

    enum ReportSelectionType : int {
        ReportSelectionTypeAll = 0,
        ReportSelectionTypeChargers = 1,
        ReportSelectionTypeCars = 2
    };
    Q_ENUM(ReportSelectionType)

    ReportProfile() = default;

    QUuid reportProfileId() const;
    void setReportProfileId(const QUuid &reportProfileId);

    QString name() const;
    void setName(const QString &name);

    bool enabled() const;
    void setEnabled(bool enabled);

    QString reporterName() const;
    void setReporterName(const QString &reporterName);

    QStringList recipientEmails() const;
    void setRecipientEmails(const QStringList &recipientEmails);

    ReportSelectionType selectionType() const;
    void setSelectionType(ReportSelectionType selectionType);

    QList<ThingId> selectedThingIds() const;
    void setSelectedThingIds(const QList<ThingId> &selectedThingIds);

    ReportPeriod reportPeriod() const;
    void setReportPeriod(ReportPeriod reportPeriod);

    uint customDayCount() const;
    void setCustomDayCount(uint customDayCount);

    QDate customAnchorDate() const;
    void setCustomAnchorDate(const QDate &customAnchorDate);

    QTime sendTime() const;
    void setSendTime(const QTime &sendTime);

    // Held in UTC.
    QDateTime lastAutomaticSentTimestamp() const;
    void setLastAutomaticSentTimestamp(const QDateTime &lastAutomaticSentTimestamp);

    // Computed whenever the profiles are read; never stored.
    QDateTime nextAutomaticSendTimestamp() const;
    void setNextAutomaticSendTimestamp(const QDateTime &nextAutomaticSendTimestamp);

    // True when both follow the same calendar: same period, day count, anchor
    // and send time. A report made for one stays valid for the other.
    bool hasSameSchedule(const ReportProfile &other) const;

    bool operator==(const ReportProfile &other) const;
    bool operator!=(const ReportProfile &other) const;

    // Registers the profile, its list and the list of thing ids with the
    // meta-type system. Safe to call any number of times.
    static void registerMetaTypes();

private:
    QUuid m_reportProfileId;
    QString m_name;
    bool m_enabled = false;
    QString m_reporterName;
    QStringList m_recipientEmails;
    ReportSelectionType m_selectionType = ReportSelectionTypeAll;
    QList<ThingId> m_selectedThingIds;
    ReportPeriod m_reportPeriod = ReportPeriodMonthly;
    uint m_customDayCount = 1;
    QDate m_customAnchorDate;
    QTime m_sendTime;
    QDateTime m_lastAutomaticSentTimestamp;
    QDateTime m_nextAutomaticSendTimestamp;
};

// The profiles in their stored order.
class ReportProfiles : public QList<ReportProfile>
{
    Q_GADGET
    Q_PROPERTY(int count READ count)

public:
    ReportProfiles() = default;
    ReportProfiles(const QList<ReportProfile> &other);

    int count() const;
    Q_INVOKABLE QVariant get(int index) const;
    Q_INVOKABLE void put(const QVariant &variant);
};

Q_DECLARE_METATYPE(ReportProfile)
Q_DECLARE_METATYPE(ReportProfiles)

QDebug operator<<(QDebug debug, const ReportProfile &profile);

#endif // REPORTPROFILE_H
