/*
 * Reads and writes the thing entries as one JSON object holding a version and a things array. load
 * checks the file through readEntries; if an existing file fails any check, it returns no entries
 * and marks the file unusable. The next save first renames that file aside with
 * moveUnusableFileAside and writes only if the rename worked. Writing goes through QSaveFile, so a
 * failed write leaves the previous file in place.
 */
#include "thingstatefile.h"
#include "hostlogging.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

ThingStateFile::ThingStateFile(const QString &fileName)
    : m_fileName(fileName)
{
}

QString ThingStateFile::fileName() const
{
    return m_fileName;
}

QJsonArray ThingStateFile::load()
{
    QJsonArray things;
    // A missing file is not unusable: nothing is marked, and the first save creates it.
    if (m_fileName.isEmpty() || !QFileInfo::exists(m_fileName))
        return things;

    // m_unusable is set on every load, so a later successful load clears it again.
    m_unusable = !readEntries(&things);
    if (m_unusable) {
        qCWarning(dcThing()) << "Starting without things; the unusable file" << m_fileName
                             << "is moved aside before anything is saved";
        return QJsonArray();
    }
    return things;
}

bool ThingStateFile::save(const QJsonArray &things)
{
    // With no file name, saving succeeds without writing anything.
    if (m_fileName.isEmpty())
        return true;
    // If the move fails, m_unusable stays set, so each later save tries the move again before
    // writing.
    if (m_unusable && !moveUnusableFileAside())
        return false;

    // The parent directory is created if needed, since QSaveFile cannot create it.
    QDir().mkpath(QFileInfo(m_fileName).absolutePath());
    QSaveFile file(m_fileName);
    if (!file.open(QIODevice::WriteOnly)) {
        qCWarning(dcThing()) << "Could not write the thing state file" << m_fileName << ":" << file.errorString();
        return false;
    }
    const QJsonObject content{{QStringLiteral("version"), currentVersion}, {QStringLiteral("things"), things}};
    file.write(QJsonDocument(content).toJson(QJsonDocument::Indented));
    // commit() replaces the file only after everything was written; on failure the old content
    // stays.
    if (!file.commit()) {
        qCWarning(dcThing()) << "Could not write the thing state file" << m_fileName << ":" << file.errorString();
        return false;
    }
    return true;
}

bool ThingStateFile::readEntries(QJsonArray *things)
{
    QFile file(m_fileName);
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(dcThing()) << "Could not read the thing state file" << m_fileName << ":" << file.errorString();
        return false;
    }

    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError) {
        qCWarning(dcThing()) << "The thing state file" << m_fileName << "is not valid JSON:" << error.errorString()
                             << "at offset" << error.offset;
        return false;
    }

    // object() of a non-object document is empty, so the isObject check is made in the same
    // condition.
    const QJsonObject content = document.object();
    if (!document.isObject() || !content.value(QStringLiteral("things")).isArray()) {
        qCWarning(dcThing()) << "The thing state file" << m_fileName << "has no list of things";
        return false;
    }
    // A missing or non-numeric version reads as 0 and is rejected like a newer one.
    const int version = content.value(QStringLiteral("version")).toInt();
    if (version != currentVersion) {
        qCWarning(dcThing()) << "The thing state file" << m_fileName << "has the unknown version" << version;
        return false;
    }

    *things = content.value(QStringLiteral("things")).toArray();
    return true;
}

bool ThingStateFile::moveUnusableFileAside()
{
    // A file that vanished since loading needs no protection, so writing may go ahead.
    if (!QFileInfo::exists(m_fileName)) {
        m_unusable = false;
        return true;
    }

    const QString base = m_fileName + QStringLiteral(".corrupt-")
                         + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-hhmmss"));
    QString target = base;
    // Suffixes "-1" to "-99" are tried; if all of them exist too, the file is not moved and save
    // refuses.
    for (int attempt = 1; QFileInfo::exists(target) && attempt < 100; ++attempt)
        target = base + QLatin1Char('-') + QString::number(attempt);

    if (QFileInfo::exists(target) || !QFile::rename(m_fileName, target)) {
        qCWarning(dcThing()) << "Could not move the unusable thing state file" << m_fileName
                             << "aside; not overwriting it, changes are kept in memory only";
        return false;
    }
    qCWarning(dcThing()) << "Moved the unusable thing state file" << m_fileName << "to" << target;
    m_unusable = false;
    return true;
}
