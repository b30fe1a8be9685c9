#include "sessionexporter.h"

#include "atomicfilewriter.h"

#include <csvreportwriter.h>

#include <QFile>
#include <QFileInfo>

namespace {

// A failure of the source is not the file's; its error stays empty.
bool writeFailed(const QString &path, const QString &reason, QString *error)
{
    if (!reason.isEmpty())
        *error = QStringLiteral("Cannot write \"%1\": %2").arg(path, reason);
    return false;
}

// A successful close() clears the error of an earlier failed write, so that
// one is taken first.
bool writeAndClose(QFile &file, const SessionExporter::Source &source, QString *reason)
{
    bool written = SessionExporter::exportToDevice(&file, source, reason);
    file.close();
    if (written && file.error() != QFileDevice::NoError) {
        written = false;
        *reason = file.errorString();
    }
    return written;
}

}

bool SessionExporter::exportToFile(const QString &path, bool replace, const Source &source, QString *error)
{
    const QFileInfo info(path);
    if (info.isDir())
        return writeFailed(path, QStringLiteral("it is a directory"), error);
    if (!info.exists())
        return writeNewFile(path, source, error);
    if (!replace) {
        *error = QStringLiteral("\"%1\" exists already; give --force to replace it").arg(path);
        return false;
    }
    return replaceFile(path, source, error);
}

// The header goes with the first part, so a source that fails at once has
// written nothing.
bool SessionExporter::exportToDevice(QIODevice *device, const Source &source, QString *error)
{
    bool deviceFailed = false;
    bool started = false;
    qint64 lineNumber = 0;
    const bool written = source([&](const QList<Session> &sessions) {
        if (!started && !CsvReportWriter::writeCsv(device, {}))
            deviceFailed = true;
        started = true;
        if (!deviceFailed && !CsvReportWriter::writeCsvLines(device, sessions, &lineNumber))
            deviceFailed = true;
        return !deviceFailed;
    });
    if (written && !started && !CsvReportWriter::writeCsv(device, {}))
        deviceFailed = true;
    if (deviceFailed)
        *error = device->errorString();
    return written && !deviceFailed;
}

bool SessionExporter::exportToFile(const QString &path, bool replace, const QList<Session> &sessions, QString *error)
{
    return exportToFile(path, replace, allAtOnce(sessions), error);
}

bool SessionExporter::exportToDevice(QIODevice *device, const QList<Session> &sessions, QString *error)
{
    return exportToDevice(device, allAtOnce(sessions), error);
}

SessionExporter::Source SessionExporter::allAtOnce(const QList<Session> &sessions)
{
    return [&sessions](const Writer &write) { return write(sessions); };
}

// NewOnly: a file that appeared since the check is not overwritten either.
// A file this call created and could not complete is removed again.
bool SessionExporter::writeNewFile(const QString &path, const Source &source, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return writeFailed(path, file.errorString(), error);
    QString reason;
    if (writeAndClose(file, source, &reason))
        return true;
    file.remove();
    return writeFailed(path, reason, error);
}

// The old report stays until the new one is complete; a device or a pipe is
// written in place. A failed source leaves the error empty, as everywhere here.
bool SessionExporter::replaceFile(const QString &path, const Source &source, QString *error)
{
    bool sourceFailed = false;
    const bool written = AtomicFileWriter::write(path, [&](QIODevice *file) {
        QString reason;
        if (exportToDevice(file, source, &reason))
            return true;
        sourceFailed = reason.isEmpty();
        return false;
    }, error);
    if (!written && sourceFailed)
        error->clear();
    return written;
}
