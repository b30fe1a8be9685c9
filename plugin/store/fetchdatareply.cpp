#include "fetchdatareply.h"

FetchDataReply::FetchDataReply(QObject *parent)
    : ProcessReply(parent)
{
}

QList<Session> FetchDataReply::sessions() const
{
    return m_sessions;
}

void FetchDataReply::appendSession(const Session &session)
{
    m_sessions.append(session);
}
