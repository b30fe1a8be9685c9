#include "chargingsessionstool.h"

#include <QCoreApplication>
#include <QFile>
#include <QLoggingCategory>

#include <unistd.h>

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    // The library logs for zenqod's journal; the tool reports its own errors.
    // QT_LOGGING_RULES still turns the lines back on.
    QLoggingCategory::setFilterRules(QStringLiteral("ChargingSessions=false"));

    QFile output;
    QFile errorOutput;
    output.open(STDOUT_FILENO, QIODevice::WriteOnly, QFileDevice::DontCloseHandle);
    errorOutput.open(STDERR_FILENO, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::DontCloseHandle);
    ChargingSessionsTool tool(&output, &errorOutput);
    return tool.run(application.arguments());
}
