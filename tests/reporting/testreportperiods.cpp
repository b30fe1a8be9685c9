// The calendar of report periods: which range is due at a moment, where a
// new schedule starts and when the next automatic report goes out. Runs in
// Europe/Berlin, so the daylight-saving changes of 2026 (29 March, 25 October)
// are real.

#include "reportperiods.h"

#include <QtTest>

#include <time.h>

namespace {

// Parses "yyyy-MM-dd hh:mm" into a local wall-clock time. Because main sets TZ to Europe/Berlin
// first, every row below is a Berlin time. Text in any other shape gives an invalid QDateTime.
QDateTime local(const QString &text)
{
    return QDateTime::fromString(text, QStringLiteral("yyyy-MM-dd hh:mm"));
}

// Builds an enabled profile that has only the scheduling fields set. The count defaults to 1 and
// the anchor to a null date, and the "custom, no anchor" row relies on that null date. The send
// time must be written with two-digit hours and minutes, or QTime::fromString returns an invalid
// time.
ReportProfile profile(ReportProfile::ReportPeriod period, const QString &sendTime, uint customDayCount = 1,
                      const QDate &anchor = QDate())
{
    ReportProfile result;
    result.setEnabled(true);
    result.setReportPeriod(period);
    result.setSendTime(QTime::fromString(sendTime, QStringLiteral("hh:mm")));
    result.setCustomDayCount(customDayCount);
    result.setCustomAnchorDate(anchor);
    return result;
}

}

class TestReportPeriods : public QObject
{
    Q_OBJECT

private slots:
    void dueRange_data();
    void dueRange();
    void initialCursor_data();
    void initialCursor();
    void nextAutomaticSend_data();
    void nextAutomaticSend();
    void sendTimeInDaylightSavingGap();
};

// Each row gives a profile and a moment, then the range expected to be due at that moment. In
// every row, to is the midnight that starts the period after from, so the due range is always a
// whole, finished period.
void TestReportPeriods::dueRange_data()
{
    QTest::addColumn<ReportProfile>("profile");
    QTest::addColumn<QDateTime>("now");
    QTest::addColumn<QDateTime>("from");
    QTest::addColumn<QDateTime>("to");

    const ReportProfile weekly = profile(ReportProfile::ReportPeriodWeekly, "08:00");
    // 11 March 2026 is a Wednesday, in the week that began on Monday 9 March. The last finished
    // week is therefore 2 to 9 March.
    QTest::newRow("weekly, mid-week") << weekly << local("2026-03-11 10:00") << local("2026-03-02 00:00") << local("2026-03-09 00:00");
    // At 07:59 on Monday 9 March the week that ended at midnight is not yet due, because the 08:00
    // send time has not come. The range is still the week before, 23 February to 2 March.
    QTest::newRow("weekly, Monday before the send time") << weekly << local("2026-03-09 07:59") << local("2026-02-23 00:00") << local("2026-03-02 00:00");
    QTest::newRow("weekly, Monday at the send time") << weekly << local("2026-03-09 08:00") << local("2026-03-02 00:00") << local("2026-03-09 00:00");
    // Sunday 15 March at 23:59 still lies inside the week of 9 to 16 March. The due week stays 2
    // to 9 March.
    QTest::newRow("weekly, Sunday evening") << weekly << local("2026-03-15 23:59") << local("2026-03-02 00:00") << local("2026-03-09 00:00");

    const ReportProfile monthly = profile(ReportProfile::ReportPeriodMonthly, "09:45");
    // The send time also moves the monthly boundary. On 1 April at 09:44 the due month is still
    // February; from 09:45 on it is March.
    QTest::newRow("monthly, before the send time") << monthly << local("2026-04-01 09:44") << local("2026-02-01 00:00") << local("2026-03-01 00:00");
    QTest::newRow("monthly, at the send time") << monthly << local("2026-04-01 09:45") << local("2026-03-01 00:00") << local("2026-04-01 00:00");
    QTest::newRow("monthly, across the year") << monthly << local("2026-01-10 12:00") << local("2025-12-01 00:00") << local("2026-01-01 00:00");
    // March 2026 holds the spring clock change and is one hour short. The range still starts and
    // ends at local midnight.
    QTest::newRow("monthly, over a daylight-saving change") << monthly << local("2026-04-02 00:00") << local("2026-03-01 00:00") << local("2026-04-01 00:00");

    const ReportProfile quarterly = profile(ReportProfile::ReportPeriodQuarterly, "06:00");
    // Quarters start on 1 January, 1 April, 1 July and 1 October. On 20 May the quarter in
    // progress began on 1 April, so the due one is the first quarter.
    QTest::newRow("quarterly, 20 May") << quarterly << local("2026-05-20 12:00") << local("2026-01-01 00:00") << local("2026-04-01 00:00");
    QTest::newRow("quarterly, 1 July before the send time") << quarterly << local("2026-07-01 05:59") << local("2026-01-01 00:00") << local("2026-04-01 00:00");
    QTest::newRow("quarterly, 1 July at the send time") << quarterly << local("2026-07-01 06:00") << local("2026-04-01 00:00") << local("2026-07-01 00:00");
    // On 31 December the fourth quarter has not ended yet. The due range is the third quarter, 1
    // July to 1 October.
    QTest::newRow("quarterly, 31 December") << quarterly << local("2026-12-31 23:00") << local("2026-07-01 00:00") << local("2026-10-01 00:00");

    // Ten-day periods counted from 1 January run 1–11 January, 11–21 January and so on. On 15
    // January the last finished period is 1–11 January.
    const ReportProfile tenDaysFromJanuary = profile(ReportProfile::ReportPeriodCustomDays, "00:00", 10, QDate(2026, 1, 1));
    QTest::newRow("custom, anchor in the past") << tenDaysFromJanuary << local("2026-01-15 12:00") << local("2026-01-01 00:00") << local("2026-01-11 00:00");
    // Periods also extend backwards from the anchor: 22 December–1 January, then 12–22 December.
    // On 25 December the first of these is still running, so 12–22 December is due.
    QTest::newRow("custom, before the anchor") << tenDaysFromJanuary << local("2025-12-25 12:00") << local("2025-12-12 00:00") << local("2025-12-22 00:00");
    const ReportProfile tenDaysFromFebruary = profile(ReportProfile::ReportPeriodCustomDays, "00:00", 10, QDate(2026, 2, 1));
    // Counting back from a 1 February anchor gives 22 January–1 February, 12–22 January and 2–12
    // January. On 15 January the period 12–22 January is running, so 2–12 January is due.
    QTest::newRow("custom, anchor in the future") << tenDaysFromFebruary << local("2026-01-15 12:00") << local("2026-01-02 00:00") << local("2026-01-12 00:00");
    QTest::newRow("custom, on the day before the anchor") << tenDaysFromFebruary << local("2026-01-31 12:00") << local("2026-01-12 00:00") << local("2026-01-22 00:00");
    // On the anchor day itself, the period starting at the anchor is the running one. The period
    // that ends at the anchor is the one due.
    QTest::newRow("custom, on the anchor") << tenDaysFromFebruary << local("2026-02-01 12:00") << local("2026-01-22 00:00") << local("2026-02-01 00:00");
    const ReportProfile daily = profile(ReportProfile::ReportPeriodCustomDays, "00:00", 1, QDate(2026, 1, 1));
    // The range from 29 to 30 March lasts only 23 hours. The periods must therefore be counted in
    // calendar days: stepping 24 hours from 1 January would put every boundary after this date at
    // 01:00.
    QTest::newRow("custom, the 23-hour day") << daily << local("2026-03-30 12:00") << local("2026-03-29 00:00") << local("2026-03-30 00:00");
    // The autumn change makes 25 October 25 hours long, and the boundaries still fall on midnight.
    QTest::newRow("custom, the 25-hour day") << daily << local("2026-10-26 12:00") << local("2026-10-25 00:00") << local("2026-10-26 00:00");

    ReportProfile withoutAnchor = profile(ReportProfile::ReportPeriodCustomDays, "00:00", 10);
    // A custom period with no anchor has no due range, so both ends are expected to be invalid
    // QDateTime values.
    QTest::newRow("custom, no anchor") << withoutAnchor << local("2026-01-15 12:00") << QDateTime() << QDateTime();
}

void TestReportPeriods::dueRange()
{
    QFETCH(ReportProfile, profile);
    QFETCH(QDateTime, now);
    QFETCH(QDateTime, from);
    QFETCH(QDateTime, to);

    const ReportRange range = reportRange(profile, now);
    QCOMPARE(range.from, from);
    QCOMPARE(range.to, to);
}

// Each row gives the moment a schedule starts and the cursor expected for it: the start of the
// period that contains now.
void TestReportPeriods::initialCursor_data()
{
    QTest::addColumn<ReportProfile>("profile");
    QTest::addColumn<QDateTime>("now");
    QTest::addColumn<QDateTime>("cursor");

    // The cursor does not depend on the send time. At 08:00 on 1 March, before the 09:45 send, it
    // is already 1 March, whereas reportRange at that moment would still return the month before
    // last.
    QTest::newRow("monthly, before the send time of the 1st")
            << profile(ReportProfile::ReportPeriodMonthly, "09:45") << local("2026-03-01 08:00") << local("2026-03-01 00:00");
    QTest::newRow("monthly, mid-month") << profile(ReportProfile::ReportPeriodMonthly, "09:45") << local("2026-03-15 10:00") << local("2026-03-01 00:00");
    // Sunday 15 March at 23:30 still belongs to the week that began on Monday 9 March.
    QTest::newRow("weekly, on a Sunday") << profile(ReportProfile::ReportPeriodWeekly, "23:00") << local("2026-03-15 23:30") << local("2026-03-09 00:00");
    QTest::newRow("quarterly") << profile(ReportProfile::ReportPeriodQuarterly, "06:00") << local("2026-05-20 12:00") << local("2026-04-01 00:00");
    // With the anchor on 1 February, the period around 15 January is 12–22 January. The cursor is
    // its first day.
    QTest::newRow("custom, anchor in the future")
            << profile(ReportProfile::ReportPeriodCustomDays, "12:00", 10, QDate(2026, 2, 1)) << local("2026-01-15 12:00") << local("2026-01-12 00:00");
}

void TestReportPeriods::initialCursor()
{
    QFETCH(ReportProfile, profile);
    QFETCH(QDateTime, now);
    QFETCH(QDateTime, cursor);

    QCOMPARE(initialScheduleCursor(profile, now), cursor);
}

// Each row gives a cursor (the start of the next period to report), an optional retry moment and
// the current time, then the expected next send.
void TestReportPeriods::nextAutomaticSend_data()
{
    QTest::addColumn<ReportProfile>("profile");
    QTest::addColumn<QDateTime>("cursor");
    QTest::addColumn<QDateTime>("retryAt");
    QTest::addColumn<QDateTime>("now");
    QTest::addColumn<QDateTime>("next");

    const ReportProfile monthly = profile(ReportProfile::ReportPeriodMonthly, "09:45");
    // Cursor 1 March: the March period ends on 1 April, and the send time of that day gives 1
    // April 09:45.
    QTest::newRow("monthly, added on 15 March") << monthly << local("2026-03-01 00:00") << QDateTime()
                                                << local("2026-03-15 12:00") << local("2026-04-01 09:45");
    // A null cursor is treated like the initial cursor for now, which on 15 March is 1 March. The
    // result equals that of the row above.
    QTest::newRow("no cursor yet") << monthly << QDateTime() << QDateTime() << local("2026-03-15 12:00") << local("2026-04-01 09:45");
    // With cursor 1 February, the February report fell due on 1 March at 09:45, which has already
    // passed. The next send is now itself.
    QTest::newRow("overdue") << monthly << local("2026-02-01 00:00") << QDateTime() << local("2026-03-15 12:00") << local("2026-03-15 12:00");
    // A retry moment later than now wins over the overdue now.
    QTest::newRow("retry ahead") << monthly << local("2026-02-01 00:00") << local("2026-03-15 12:15")
                                 << local("2026-03-15 12:00") << local("2026-03-15 12:15");
    // A retry moment that has already passed falls back to now.
    QTest::newRow("retry passed") << monthly << local("2026-02-01 00:00") << local("2026-03-15 11:45")
                                  << local("2026-03-15 12:00") << local("2026-03-15 12:00");
    // One month after 31 January is clamped to 28 February, the last day of that month. The next
    // send is 28 February at 09:45.
    QTest::newRow("month end clamped") << monthly << local("2026-01-31 00:00") << QDateTime()
                                       << local("2026-01-31 01:00") << local("2026-02-28 09:45");
    // The week that starts on 9 March ends on Monday 16 March, so the send is at 07:00 that day.
    QTest::newRow("weekly") << profile(ReportProfile::ReportPeriodWeekly, "07:00") << local("2026-03-09 00:00") << QDateTime()
                            << local("2026-03-11 12:00") << local("2026-03-16 07:00");
    // The ten-day period that starts on 11 January ends on 21 January, so the send is at 18:30
    // that day.
    QTest::newRow("custom days") << profile(ReportProfile::ReportPeriodCustomDays, "18:30", 10, QDate(2026, 1, 1))
                                 << local("2026-01-11 00:00") << QDateTime() << local("2026-01-15 12:00") << local("2026-01-21 18:30");

    // A disabled profile has no next send even when the cursor is overdue and a retry lies ahead.
    ReportProfile disabled = monthly;
    disabled.setEnabled(false);
    QTest::newRow("disabled") << disabled << local("2026-02-01 00:00") << local("2026-03-15 12:15")
                              << local("2026-03-15 12:00") << QDateTime();
}

void TestReportPeriods::nextAutomaticSend()
{
    QFETCH(ReportProfile, profile);
    QFETCH(QDateTime, cursor);
    QFETCH(QDateTime, retryAt);
    QFETCH(QDateTime, now);
    QFETCH(QDateTime, next);

    QCOMPARE(computeNextAutomaticSendTimestamp(profile, cursor, retryAt, now), next);
}

void TestReportPeriods::sendTimeInDaylightSavingGap()
{
    // 02:30 does not exist on 29 March 2026 in Berlin: the report of the day
    // before goes out at 03:30, once the clocks have moved on.
    const ReportProfile daily = profile(ReportProfile::ReportPeriodCustomDays, "02:30", 1, QDate(2026, 1, 1));
    // The clocks jump from 02:00 to 03:30 here, so 03:30 is the first valid moment after the
    // missing 02:30.
    const QDateTime afterGap = QDateTime(QDate(2026, 3, 29), QTime(3, 30));

    // The day that starts at cursor 28 March ends at midnight on 29 March. Its send time of 02:30
    // falls into the gap, so the expected send moves forward to 03:30.
    QCOMPARE(computeNextAutomaticSendTimestamp(daily, local("2026-03-28 00:00"), QDateTime(), local("2026-03-28 12:00")), afterGap);
    // At 03:29 the wall clock is past 02:30, yet the day of 28 March is not due. The due check
    // must use the moved moment of 03:30, not a plain comparison of the time of day.
    QCOMPARE(reportRange(daily, local("2026-03-29 03:29")).to, local("2026-03-28 00:00"));
    // From 03:30 on, the day of 28 March is due, and the range ends at midnight on 29 March.
    QCOMPARE(reportRange(daily, afterGap).to, local("2026-03-29 00:00"));
}

int main(int argc, char *argv[])
{
    // TZ is set and tzset called before any QDateTime work. This way every local time in the tests
    // refers to Berlin, including both 2026 clock changes.
    qputenv("TZ", "Europe/Berlin");
    tzset();
    QCoreApplication app(argc, argv);
    TestReportPeriods test;
    return QTest::qExec(&test, argc, argv);
}

#include "testreportperiods.moc"
