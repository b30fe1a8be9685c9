/*
 * Two helpers for QProcess children: one has the kernel send SIGTERM to the child when its parent
 * goes, the other stops a child with SIGTERM and then SIGKILL.
 */
#include "childprocess.h"

#include <QProcess>

#include <csignal>
#include <sys/prctl.h>

void endWithParent(QProcess &process)
{
    process.setChildProcessModifier([]() { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
}

void stopChildProcess(QProcess &process, int timeoutMs)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(timeoutMs);
    }
}
