#ifndef CHILDPROCESS_H
#define CHILDPROCESS_H

class QProcess;

// Ends a child process politely (SIGTERM), and forcibly when it has not gone
// within timeoutMs. Returns at once when the process is not running.
void stopChildProcess(QProcess &process, int timeoutMs);

#endif // CHILDPROCESS_H
