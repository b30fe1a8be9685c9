#ifndef LOCALDATETIMES_H
#define LOCALDATETIMES_H

#include <QDateTime>

#include <array>

// Local date-times for the rows of one read. Qt 6.4 re-reads the system's
// time zone (tzset(), which stat()s /etc/localtime when TZ is unset) for every
// local date-time it creates, which cost more than the rest of a row. Here the
// zone is read once per read, and each value gets the offset localtime_r()
// (which does not re-read it) finds for it: the same instant, the same local
// date and time as Qt's own local date-time.
class LocalDateTimes
{
public:
    LocalDateTimes();

    QDateTime fromSecsSinceEpoch(qint64 seconds);

private:
    // Today's zones change their offset on a quarter hour. A quarter whose
    // first and last second differ (or an older zone rule that changes
    // within one) is looked up second by second.
    static const qint64 bucketSeconds = 15 * 60;
    static const int bucketCount = 64;
    struct Bucket
    {
        qint64 index = -1;
        int offset = 0;
        bool uniform = false;
    };

    static bool systemOffset(qint64 seconds, int *offset);
    bool localOffset(qint64 seconds, int *offset);

    std::array<Bucket, bucketCount> m_buckets {};
};

#endif // LOCALDATETIMES_H
