/*
 * Blocks SIGTERM and SIGINT in the calling thread and receives them through a non-blocking
 * signalfd watched by a QSocketNotifier, so each signal arrives as terminationRequested on the
 * event loop. If blocking fails, the signals keep their default action; if the signalfd cannot be
 * created, they are unblocked again.
 */
#include "terminationsignalwatcher.h"
#include "energymanagerlogging.h"

#include <QSocketNotifier>

#include <csignal>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

TerminationSignalWatcher::TerminationSignalWatcher(QObject *parent) :
    QObject(parent)
{
    sigset_t signalSet;
    sigemptyset(&signalSet);
    sigaddset(&signalSet, SIGTERM);
    sigaddset(&signalSet, SIGINT);
    // Blocking must come first: a signal that is not blocked is delivered normally and never
    // reaches the signalfd.
    if (pthread_sigmask(SIG_BLOCK, &signalSet, nullptr) != 0)
        return;
    m_fd = signalfd(-1, &signalSet, SFD_NONBLOCK | SFD_CLOEXEC);
    if (m_fd < 0) {
        // Without a descriptor nothing would read the signals, so they are unblocked to get their
        // default action back.
        pthread_sigmask(SIG_UNBLOCK, &signalSet, nullptr);
        qCWarning(dcEnergyManagerService) << "Cannot watch termination signals; they will end the process abruptly";
        return;
    }
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &TerminationSignalWatcher::onReadable);
}

TerminationSignalWatcher::~TerminationSignalWatcher()
{
    // Closes only a descriptor that was opened; the signals stay blocked after this.
    if (m_fd >= 0)
        ::close(m_fd);
}

void TerminationSignalWatcher::onReadable()
{
    signalfd_siginfo info;
    // The loop drains every pending signal, one signalfd_siginfo per read, and ends when the
    // non-blocking read finds none; a SIGINT and a SIGTERM pending together emit twice.
    while (::read(m_fd, &info, sizeof(info)) == ssize_t(sizeof(info)))
        emit terminationRequested(int(info.ssi_signo));
}
