#include "chargingsessionstool.h"
#include "toolcommandline.h"

#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QLoggingCategory>

#include <memory>

#include <unistd.h>

int main(int argc, char *argv[])
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    // A PDF needs Qt GUI's fonts, but never a display: the offscreen
    // platform serves on a server and over ssh alike.
    const bool pdf = !ToolCommandLine::parse(arguments).statement.pdfPath.isEmpty();
    // The library logs for zenqod's journal; the tool reports its own errors.
    // Qt GUI warns of a missing runtime directory that a PDF never uses.
    // QT_LOGGING_RULES still turns the lines back on.
    QLoggingCategory::setFilterRules(pdf ? QStringLiteral("ChargingSessions=false\ndefault.warning=false")
                                         : QStringLiteral("ChargingSessions=false"));
    std::unique_ptr<QCoreApplication> application;
    if (pdf) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        application = std::make_unique<QGuiApplication>(argc, argv);
    } else {
        application = std::make_unique<QCoreApplication>(argc, argv);
    }

    QFile output;
    QFile errorOutput;
    output.open(STDOUT_FILENO, QIODevice::WriteOnly, QFileDevice::DontCloseHandle);
    errorOutput.open(STDERR_FILENO, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::DontCloseHandle);
    ChargingSessionsTool tool(&output, &errorOutput);
    return tool.run(QCoreApplication::arguments());
}
