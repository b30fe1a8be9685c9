#include "sessionexporter.h"

#include <csvreportwriter.h>

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace {

bool writeFailed(const QString &path, const QString &reason, QString *error)
{
    *error = QStringLiteral("Cannot write \"%1\": %2").arg(path, reason);
    return false;
}

// A successful close() clears the error of an earlier failed write, so that
// one is taken first.
bool writeAndClose(QFile &file, const QList<Session> &sessions, QString *reason)
{
    bool written = SessionExporter::exportToDevice(&file, sessions, reason);
    file.close();
    if (written && file.error() != QFileDevice::NoError) {
        written = false;
        *reason = file.errorString();
    }
    return written;
}

}

bool SessionExporter::exportToFile(const QString &path, bool replace, const QList<Session> &sessions,
                                   QString *error)
{
    const QFileInfo info(path);
    if (info.isDir())
        return writeFailed(path, QStringLiteral("it is a directory"), error);
    if (!info.exists())
        return writeNewFile(path, sessions, error);
    if (!replace) {
        *error = QStringLiteral("\"%1\" exists already; give --force to replace it").arg(path);
        return false;
    }
    return info.isFile() ? replaceFile(path, sessions, error) : writeSpecialFile(path, sessions, error);
}

bool SessionExporter::exportToDevice(QIODevice *device, const QList<Session> &sessions, QString *error)
{
    if (CsvReportWriter::writeCsv(device, sessions))
        return true;
    *error = device->errorString();
    return false;
}

// NewOnly: a file that appeared since the check is not overwritten either.
// A file this call created and could not complete is removed again.
bool SessionExporter::writeNewFile(const QString &path, const QList<Session> &sessions, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return writeFailed(path, file.errorString(), error);
    QString reason;
    if (writeAndClose(file, sessions, &reason))
        return true;
    file.remove();
    return writeFailed(path, reason, error);
}

// The old report stays until the new one is complete.
bool SessionExporter::replaceFile(const QString &path, const QList<Session> &sessions, QString *error)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return writeFailed(path, file.errorString(), error);
    QString reason;
    if (!exportToDevice(&file, sessions, &reason)) {
        file.cancelWriting();
        return writeFailed(path, reason, error);
    }
    if (!file.commit())
        return writeFailed(path, file.errorString(), error);
    return true;
}

// A device or a pipe cannot be replaced, only written to.
bool SessionExporter::writeSpecialFile(const QString &path, const QList<Session> &sessions, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return writeFailed(path, file.errorString(), error);
    QString reason;
    return writeAndClose(file, sessions, &reason) || writeFailed(path, reason, error);
}
