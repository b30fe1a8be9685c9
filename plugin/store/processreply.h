#ifndef PROCESSREPLY_H
#define PROCESSREPLY_H

// For the error enum only. It must stay declared inside the manager, whose
// meta-object clients read its key names from, and a nested enum cannot be
// declared ahead of its class, so the whole manager header comes along.
#include "chargingsessionsmanager.h"

#include <QObject>

// Completion object of an asynchronous operation. It finishes exactly once,
// carrying the outcome, and deletes itself on the next event-loop turn, so a
// receiver reads it inside its slot for finished() and keeps no pointer.
class ProcessReply : public QObject
{
    Q_OBJECT
public:
    explicit ProcessReply(QObject *parent = nullptr);

    ChargingSessionsManager::ChargingSessionsError error() const;
    bool isFinished() const;

    // Milliseconds since the epoch when the operation started; used for
    // "finished after" duration messages.
    qint64 startTimestamp() const;
    void setStartTimestamp(qint64 startTimestamp);

    void finish();
    void finish(ChargingSessionsManager::ChargingSessionsError error);

signals:
    void finished();

private:
    ChargingSessionsManager::ChargingSessionsError m_error = ChargingSessionsManager::ChargingSessionsErrorNoError;
    bool m_finished = false;
    qint64 m_startTimestamp = 0;
};

#endif // PROCESSREPLY_H
