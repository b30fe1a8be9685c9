#ifndef FETCHDATAREPLY_H
#define FETCHDATAREPLY_H

#include "processreply.h"
#include "session.h"

#include <QList>

class ChargingSessionsDatabase;

// The answer to a read of the session store: the sessions in the order of the
// statement, or an error and no sessions.
class FetchDataReply : public ProcessReply
{
    Q_OBJECT
public:
    explicit FetchDataReply(QObject *parent = nullptr);

    QList<Session> sessions() const;

private:
    friend class ChargingSessionsDatabase;

    QList<Session> m_sessions;
};

#endif // FETCHDATAREPLY_H
