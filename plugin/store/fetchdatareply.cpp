/*
 * Carries a read's sessions, which only the friend ChargingSessionsDatabase can set.
 */
#include "fetchdatareply.h"

FetchDataReply::FetchDataReply(QObject *parent)
    : ProcessReply(parent)
{
}

QList<Session> FetchDataReply::sessions() const
{
    return m_sessions;
}
