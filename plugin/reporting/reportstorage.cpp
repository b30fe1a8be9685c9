#include "reportstorage.h"
#include "chargingsessionslogging.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QUuid>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const mode_t privateDirectoryMode = 0700;

// mkdir() rather than QDir::mkpath(): the mode is set as the directory comes
// into being, with no moment in which another user could open it.
bool makePrivateDirectory(const QString &path)
{
    return ::mkdir(QFile::encodeName(path).constData(), privateDirectoryMode) == 0 || errno == EEXIST;
}

QString untrustedReason(const struct stat &status)
{
    if (S_ISLNK(status.st_mode))
        return QStringLiteral("it is a symbolic link");
    if (!S_ISDIR(status.st_mode))
        return QStringLiteral("it is not a directory");
    if (status.st_uid != ::geteuid()) {
        return QStringLiteral("it is owned by user id %1, not by user id %2 running this process")
                .arg(status.st_uid).arg(::geteuid());
    }
    if (status.st_mode & (S_IWGRP | S_IWOTH)) {
        return QStringLiteral("its permissions %1 let group or others write in it")
                .arg(status.st_mode & 07777, 4, 8, QLatin1Char('0'));
    }
    return QString();
}

}

QString ReportStorage::baseDirectory()
{
    return QStandardPaths::writableLocation(QStandardPaths::TempLocation) + QStringLiteral("/charging-sessions");
}

QString ReportStorage::prepareBaseDirectory(const QString &base)
{
    if (!makePrivateDirectory(base))
        return QStringLiteral("it cannot be created: %1").arg(qt_error_string(errno));
    // lstat(): a symbolic link put there by somebody else is judged itself,
    // not the directory it points at.
    struct stat status;
    if (::lstat(QFile::encodeName(base).constData(), &status) != 0)
        return QStringLiteral("it cannot be examined: %1").arg(qt_error_string(errno));
    return untrustedReason(status);
}

QString ReportStorage::createJobDirectory(const QString &jobKind)
{
    const QString base = baseDirectory();
    const QString reason = prepareBaseDirectory(base);
    if (!reason.isEmpty()) {
        qCCritical(dcChargingSessions()) << "Refusing to write reports in" << base << "because" << reason;
        return QString();
    }

    // Inside a base only this user can write in, nobody else can have put
    // anything in the way of these.
    const QString kindDirectory = base + QLatin1Char('/') + jobKind;
    const QString directory = kindDirectory + QLatin1Char('/') + QUuid::createUuid().toString(QUuid::WithoutBraces);
    if (!makePrivateDirectory(kindDirectory) || ::mkdir(QFile::encodeName(directory).constData(), privateDirectoryMode) != 0) {
        qCWarning(dcChargingSessions()) << "Unable to create storage dir for saving reports in" << QFileInfo(directory).absoluteFilePath();
        return QString();
    }
    return directory;
}

void ReportStorage::removeLeftovers()
{
    const QString base = baseDirectory();
    struct stat status;
    if (::lstat(QFile::encodeName(base).constData(), &status) != 0 || !untrustedReason(status).isEmpty())
        return;
    for (const QString &jobKind : { profileJobKind, legacyJobKind }) {
        const QDir kindDirectory(base + QLatin1Char('/') + jobKind);
        const QStringList jobs = kindDirectory.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
        for (const QString &job : jobs) {
            const QString path = kindDirectory.filePath(job);
            qCInfo(dcChargingSessions()) << "Removing the report files a stopped job left in" << path;
            // removeRecursively() does not follow symbolic links.
            const QFileInfo info(path);
            if (info.isDir() && !info.isSymLink())
                QDir(path).removeRecursively();
            else
                QFile::remove(path);
        }
    }
}
