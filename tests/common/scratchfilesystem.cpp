/*
 * Runs mount and umount as child processes to lay a file system over a directory, and remembers
 * that directory so unmount() and the destructor can undo the mount. fill() and release() add and
 * remove one hidden filler file inside it. Each failed step leaves a message for errorString().
 */
#include "scratchfilesystem.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStorageInfo>

namespace {

const QString fillerName = QStringLiteral(".scratch-filler");

}

ScratchFileSystem::~ScratchFileSystem()
{
    unmount();
}

bool ScratchFileSystem::mountTmpfs(const QString &directory, qint64 sizeBytes)
{
    if (!QDir().mkpath(directory)) {
        m_errorString = QStringLiteral("Cannot create %1").arg(directory);
        return false;
    }
    if (!run(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"),
                                       QStringLiteral("-o"), QStringLiteral("size=%1").arg(sizeBytes),
                                       QStringLiteral("zenqo-scratch"), directory}))
        return false;
    // Recorded only after the mount worked, so unmount() never tries to unmount a directory that
    // has nothing mounted on it.
    m_directory = directory;
    return true;
}

bool ScratchFileSystem::mountReadOnly(const QString &directory)
{
    if (!run(QStringLiteral("mount"), {QStringLiteral("--bind"), directory, directory}))
        return false;
    // Recorded before the remount, so the bind mount is still undone later even when the read-only
    // remount fails.
    m_directory = directory;
    return run(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("remount,bind,ro"), directory});
}

bool ScratchFileSystem::unmount()
{
    if (m_directory.isEmpty())
        return true;
    // m_directory is kept when umount fails, so a later unmount() or the destructor tries again.
    if (!run(QStringLiteral("umount"), {m_directory}))
        return false;
    m_directory.clear();
    return true;
}

bool ScratchFileSystem::fill(qint64 leaveBytes)
{
    QFile filler(m_directory + QLatin1Char('/') + fillerName);
    // Append mode lets a second fill() add to the same filler file.
    if (!filler.open(QIODevice::Append)) {
        m_errorString = filler.errorString();
        return false;
    }
    const QByteArray block(4096, 'x');
    for (;;) {
        const qint64 available = QStorageInfo(m_directory).bytesAvailable();
        if (available <= leaveBytes)
            return true;
        // Free space is read again each round. With 10000 bytes free and leaveBytes 1000, and each
        // write taking exactly its size, two 4096-byte writes leave 1808 bytes, and then a write
        // of at most 808 bytes follows.
        const qint64 chunk = qMin<qint64>(block.size(), available - leaveBytes);
        if (filler.write(block.constData(), chunk) != chunk || !filler.flush())
            return true; // the file system is full: nothing left to take
    }
}

bool ScratchFileSystem::release()
{
    // Returns false when no filler file exists, as after release() has already run.
    return QFile::remove(m_directory + QLatin1Char('/') + fillerName);
}

QString ScratchFileSystem::directory() const
{
    return m_directory;
}

QString ScratchFileSystem::errorString() const
{
    return m_errorString;
}

bool ScratchFileSystem::run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    // On failure, the message joins the command line, its merged output and QProcess's own error
    // text.
    if (!process.waitForFinished(10000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        m_errorString = QStringLiteral("%1 %2 failed: %3").arg(program, arguments.join(QLatin1Char(' ')),
                                                               QString::fromLocal8Bit(process.readAll()).trimmed()
                                                               + process.errorString());
        return false;
    }
    return true;
}
