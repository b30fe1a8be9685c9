#include "atomicfilewriter.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace {

bool failed(const QString &path, const QString &reason, QString *error)
{
    *error = QStringLiteral("Cannot write \"%1\": %2").arg(path, reason);
    return false;
}

}

bool AtomicFileWriter::write(const QString &path, const std::function<bool(QIODevice *)> &write, QString *error)
{
    const QFileInfo info(path);
    if (info.isDir())
        return failed(path, QStringLiteral("it is a directory"), error);
    // A device or a pipe cannot be replaced by a file, only written to.
    if (info.exists() && !info.isFile())
        return writeInPlace(path, write, error);
    QSaveFile file(path);
    // Without this, a file that cannot be replaced (as in a directory others
    // own) would be written over in place, and half of it could be left.
    file.setDirectWriteFallback(false);
    if (!file.open(QIODevice::WriteOnly))
        return failed(path, file.errorString(), error);
    if (!write(&file)) {
        const QString reason = file.errorString();
        file.cancelWriting();
        return failed(path, reason, error);
    }
    if (!file.commit())
        return failed(path, file.errorString(), error);
    return true;
}

bool AtomicFileWriter::writeInPlace(const QString &path, const std::function<bool(QIODevice *)> &write,
                                    QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return failed(path, file.errorString(), error);
    const bool written = write(&file) && file.flush();
    const QString reason = file.errorString();
    file.close();
    return written || failed(path, reason, error);
}
