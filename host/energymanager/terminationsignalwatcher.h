#ifndef TERMINATIONSIGNALWATCHER_H
#define TERMINATIONSIGNALWATCHER_H

#include <QObject>

class QSocketNotifier;

// Turns SIGTERM and SIGINT into a signal on the event loop, so the service
// ends through its normal shutdown path (and sanitizer checks run at exit).
// Create it right after the QCoreApplication, before any other thread exists:
// the two signals are blocked for the whole process and read through a
// signalfd.
class TerminationSignalWatcher : public QObject
{
    Q_OBJECT
public:
    explicit TerminationSignalWatcher(QObject *parent = nullptr);
    ~TerminationSignalWatcher() override;

signals:
    void terminationRequested(int signalNumber);

private:
    void onReadable();

    int m_fd = -1;
    QSocketNotifier *m_notifier = nullptr;
};

#endif // TERMINATIONSIGNALWATCHER_H
