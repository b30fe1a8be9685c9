#ifndef CHILDPROCESS_H
#define CHILDPROCESS_H

class QProcess;

// Makes the child get SIGTERM when this thread ends, so a test program that
// crashes or is killed does not leave its bus daemon or service behind. Call
// before QProcess::start().
void endWithParent(QProcess &process);

// Ends a child process politely (SIGTERM), and forcibly when it has not gone
// within timeoutMs. Returns at once when the process is not running.
void stopChildProcess(QProcess &process, int timeoutMs);

#endif // CHILDPROCESS_H
