/*
 * Decides whether a recorded action can name a session's trigger, and whether two times lie close
 * enough to pair.
 */
#include "actionattribution.h"

bool ActionAttribution::isUsable() const
{
    return timestamp.isValid()
            && !(username.isEmpty() && displayName.isEmpty() && sourceName.isEmpty());
}

bool isWithinAttributionWindow(const QDateTime &first, const QDateTime &second)
{
    return qAbs(first.secsTo(second)) <= attributionWindowSeconds;
}
