/*
 * Turns epoch seconds into local date-times whose offsets come from localtime_r(), with the zone
 * read once in the constructor. Offsets are cached per quarter hour in a 64-slot table; a quarter
 * whose first and last second agree answers every second in it without another lookup.
 */
#include "localdatetimes.h"

#include <ctime>

LocalDateTimes::LocalDateTimes()
{
    tzset();
}

QDateTime LocalDateTimes::fromSecsSinceEpoch(qint64 seconds)
{
    // Before 1970 Qt's local time departs from the C library's in places
    // (wartime offsets); such values keep Qt's own conversion.
    int offset = 0;
    if (seconds < 0 || !localOffset(seconds, &offset))
        return QDateTime::fromSecsSinceEpoch(seconds);
    return QDateTime::fromSecsSinceEpoch(seconds, Qt::OffsetFromUTC, offset);
}

bool LocalDateTimes::systemOffset(qint64 seconds, int *offset)
{
    const time_t time = time_t(seconds);
    tm local {};
    // A value that does not fit time_t, or a failed conversion, yields no offset, and the caller
    // falls back to Qt's own conversion.
    if (qint64(time) != seconds || !localtime_r(&time, &local))
        return false;
    *offset = int(local.tm_gmtoff);
    return true;
}

bool LocalDateTimes::localOffset(qint64 seconds, int *offset)
{
    // Slot is bucket number modulo 64: seconds 1800 gives bucket 2 in slot 2, and seconds 59400
    // gives bucket 66, which also lands in slot 2 and replaces it.
    const qint64 index = seconds / bucketSeconds;
    Bucket &bucket = m_buckets[size_t(index % bucketCount)];
    if (bucket.index != index) {
        int last = 0;
        bucket.index = index;
        // Only both ends are compared, so a quarter that changes offset and changes back within it
        // still counts as uniform.
        bucket.uniform = systemOffset(index * bucketSeconds, &bucket.offset)
                && systemOffset(index * bucketSeconds + bucketSeconds - 1, &last) && bucket.offset == last;
    }
    if (bucket.uniform) {
        *offset = bucket.offset;
        return true;
    }
    return systemOffset(seconds, offset);
}
