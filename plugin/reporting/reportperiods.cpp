/*
 * Places a local moment on the calendar of report periods. periodStart() snaps a date to the first
 * day of its period. addReportPeriods() moves whole periods. reportRange() combines both with the
 * send time to pick the last period that is due. initialScheduleCursor() and
 * computeNextAutomaticSendTimestamp() build the schedule on top: the cursor marks the end of the
 * last period reported, and a later due end means a report is owed.
 */
#include "reportperiods.h"

namespace {

// Below 1 would make no period at all.
qint64 customPeriodDays(const ReportProfile &profile)
{
    return qMax<qint64>(1, profile.customDayCount());
}

QDate customPeriodStart(const ReportProfile &profile, const QDate &date)
{
    const QDate anchor = profile.customAnchorDate();
    if (!anchor.isValid() || !date.isValid())
        return QDate();
    const qint64 length = customPeriodDays(profile);
    qint64 days = anchor.daysTo(date);
    // Truncating division rounds toward the anchor; shift negative offsets so
    // days before the anchor fall into the period that ends at it.
    if (days < 0)
        days = days - length + 1;
    // Worked example with the anchor at day 0 and length 7. A date at -2 gives -2-7+1 = -8, then
    // -8/7 = -1, so the start is day -7 and the period covers -7..-1. A date at +2 gives 0, so the
    // start is the anchor.
    return anchor.addDays((days / length) * length);
}

QDateTime atTimeOfDay(const QDate &date, const QTime &time)
{
    const QDateTime local(date, time, Qt::LocalTime);
    if (local.isValid() || !date.isValid() || !time.isValid())
        return local;
    // No such wall-clock time: it lies in a daylight-saving gap, for which Qt
    // gives an invalid date-time. Read it with the offset in force before the
    // gap, which moves it forward by the gap's length (02:30 becomes 03:30).
    const int offsetBeforeGap = QDateTime(date.addDays(-1), QTime(12, 0), Qt::LocalTime).offsetFromUtc();
    // Adding back the pre-gap offset to the naive UTC reading lands after the gap in local time.
    return QDateTime(date, time, Qt::UTC).addSecs(-offsetBeforeGap).toLocalTime();
}

}

QDate periodStart(const ReportProfile &profile, const QDate &date)
{
    switch (profile.reportPeriod()) {
    case ReportProfile::ReportPeriodWeekly:
        // dayOfWeek() counts Monday as 1, so a Wednesday (3) steps back two days.
        return date.addDays(1 - date.dayOfWeek());
    case ReportProfile::ReportPeriodMonthly:
        return QDate(date.year(), date.month(), 1);
    case ReportProfile::ReportPeriodQuarterly:
        // Month 8 gives (7/3)*3+1 = 7, the first month of its quarter.
        return QDate(date.year(), (date.month() - 1) / 3 * 3 + 1, 1);
    case ReportProfile::ReportPeriodCustomDays:
        return customPeriodStart(profile, date);
    }
    // Reached only for a period value outside the enumerators; callers get an invalid date.
    return QDate();
}

QDate addReportPeriods(const ReportProfile &profile, const QDate &date, int count)
{
    switch (profile.reportPeriod()) {
    case ReportProfile::ReportPeriodWeekly:
        return date.addDays(7 * qint64(count));
    case ReportProfile::ReportPeriodMonthly:
        return date.addMonths(count);
    case ReportProfile::ReportPeriodQuarterly:
        return date.addMonths(3 * count);
    case ReportProfile::ReportPeriodCustomDays:
        return date.addDays(customPeriodDays(profile) * count);
    }
    return QDate();
}

ReportRange reportRange(const ReportProfile &profile, const QDateTime &t)
{
    const QDateTime local = t.toLocalTime();
    QDate start = periodStart(profile, local.date());
    if (!start.isValid())
        return ReportRange();
    // Before the send time on a period's first day, the period that just ended is not yet due, so
    // the range steps back one more. Monthly at 06:00: on the 1st at 05:00 the month before last
    // is returned; at 06:00 or later, the month just ended.
    if (atTimeOfDay(start, profile.sendTime()) > local)
        start = addReportPeriods(profile, start, -1);
    const QDate previous = addReportPeriods(profile, start, -1);
    // Both bounds are at local midnight, covering the whole period before start.
    return ReportRange { atTimeOfDay(previous, QTime(0, 0)), atTimeOfDay(start, QTime(0, 0)) };
}

QDateTime initialScheduleCursor(const ReportProfile &profile, const QDateTime &t)
{
    ReportProfile atMidnight = profile;
    // A midnight send time never triggers the step-back, so to becomes the start of the period
    // that holds t.
    atMidnight.setSendTime(QTime(0, 0));
    return reportRange(atMidnight, t).to;
}

QDateTime computeNextAutomaticSendTimestamp(const ReportProfile &profile, const QDateTime &cursor,
                                            const QDateTime &retryAt, const QDateTime &now)
{
    if (!profile.enabled())
        return QDateTime();
    // A pending retry overrides the calendar until it passes.
    if (retryAt.isValid() && retryAt > now)
        return retryAt;

    const QDateTime effectiveCursor = cursor.isValid() ? cursor : initialScheduleCursor(profile, now);
    const QDateTime dueUntil = reportRange(profile, now).to;
    // The cursor is the end of the last period reported. If the due period ends after it, a report
    // is owed now. Example: cursor at the start of March, and now in April after the send time;
    // dueUntil is April 1st, which is later, so the report is due now.
    if (dueUntil.isValid() && dueUntil > effectiveCursor)
        return now;

    // Otherwise the next send is when the period starting at the cursor has ended, at the send
    // time of that day.
    const QDate nextPeriod = addReportPeriods(profile, effectiveCursor.toLocalTime().date(), 1);
    return atTimeOfDay(nextPeriod, profile.sendTime());
}
