#ifndef REPORTPERIODS_H
#define REPORTPERIODS_H

#include "reportprofile.h"

#include <QDateTime>

// The calendar of report periods, in the system's local time zone. Each
// function takes the moment it works on, so callers decide what "now" is.

// The sessions that ended at or after from and before to.
struct ReportRange
{
    QDateTime from;
    QDateTime to;
};

// The first day of the period that holds date: a Monday, the 1st of a month
// or of a quarter, or a day counted in whole periods from the custom anchor.
QDate periodStart(const ReportProfile &profile, const QDate &date);

// date moved by count periods; months clamp to the end of a shorter month.
QDate addReportPeriods(const ReportProfile &profile, const QDate &date, int count);

// The last complete period whose send time has passed at t. At exactly the
// send time the period that just ended is due.
ReportRange reportRange(const ReportProfile &profile, const QDateTime &t);

// 00:00 on the first day of the period that holds t: a new or re-enabled
// profile first reports the period it was (re)started in.
QDateTime initialScheduleCursor(const ReportProfile &profile, const QDateTime &t);

// When the next automatic report of an enabled profile is due at now: the
// retry time while one lies ahead, now when a period is overdue, else the end
// of the period after the cursor at the send time. cursor and retryAt may be
// invalid (none).
QDateTime computeNextAutomaticSendTimestamp(const ReportProfile &profile, const QDateTime &cursor,
                                            const QDateTime &retryAt, const QDateTime &now);

#endif // REPORTPERIODS_H
