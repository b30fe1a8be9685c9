#ifndef BENCHSERVICEPROCESS_H
#define BENCHSERVICEPROCESS_H

#include <QString>

class QProcess;

namespace BenchSupport {

// The store file the service opens in a data directory, whose storage
// directory is created here. Ends the program when it cannot be.
QString storeFileOfDataDirectory(const QString &dataDirectory);

// Starts sessionsbenchservice (the program given) over the store of the data
// directory and waits until it is on the bus; returns the store file it
// opened. Ends the program when it does not come up.
QString startBenchService(QProcess *service, const QString &program, const QString &dataDirectory, bool debug);

}

#endif // BENCHSERVICEPROCESS_H
