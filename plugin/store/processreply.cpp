#include "processreply.h"
#include "chargingsessionslogging.h"

#include <QPointer>

ProcessReply::ProcessReply(QObject *parent)
    : QObject(parent)
{
}

ChargingSessionsManager::ChargingSessionsError ProcessReply::error() const
{
    return m_error;
}

bool ProcessReply::isFinished() const
{
    return m_finished;
}

qint64 ProcessReply::startTimestamp() const
{
    return m_startTimestamp;
}

void ProcessReply::setStartTimestamp(qint64 startTimestamp)
{
    m_startTimestamp = startTimestamp;
}

void ProcessReply::finish()
{
    finish(m_error);
}

void ProcessReply::finish(ChargingSessionsManager::ChargingSessionsError error)
{
    // Listeners rely on a single finished(); a second completion would hand
    // them an outcome after they already let go of the reply.
    if (m_finished) {
        qCWarning(dcChargingSessions()) << "Ignoring a second completion of a finished reply with" << error;
        return;
    }
    m_error = error;
    m_finished = true;
    // A receiver may delete the reply's parent, and with it the reply.
    const QPointer<ProcessReply> alive(this);
    emit finished();
    if (alive)
        deleteLater();
}
