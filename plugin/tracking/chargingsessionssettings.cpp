#include "chargingsessionssettings.h"

#include "chargingsessionslogging.h"

#include <zenqosettings.h>

namespace {

QString settingsFileName()
{
    return ZenqoSettings::settingsPath() + QStringLiteral("/chargingsessions.conf");
}

QString joinedKey(const QString &group, const QString &key)
{
    return group.isEmpty() ? key : group + QLatin1Char('/') + key;
}

}

ChargingSessionsSettings::ChargingSessionsSettings()
    : QSettings(settingsFileName(), QSettings::IniFormat)
{
}

QString ChargingSessionsSettings::databaseName()
{
    return ZenqoSettings::storagePath() + QStringLiteral("/charging-sessions.sqlite");
}

void ChargingSessionsSettings::writeValue(const QString &key, const QVariant &value)
{
    rememberPreviousValues(key);
    setValue(key, value);
}

void ChargingSessionsSettings::removeEntry(const QString &key)
{
    rememberPreviousValues(key);
    remove(key);
}

bool ChargingSessionsSettings::commit()
{
    sync();
    if (changesReachedFile()) {
        m_previousValues.clear();
        return true;
    }

    qCWarning(dcChargingSessions()) << "Could not write the settings file" << fileName() << "Settings status:" << status();
    undoChanges();
    return false;
}

void ChargingSessionsSettings::rememberPreviousValues(const QString &key)
{
    const QString absoluteKey = joinedKey(group(), key);
    if (!m_previousValues.contains(absoluteKey))
        m_previousValues.insert(absoluteKey, contains(key) ? std::optional<QVariant>(value(key)) : std::nullopt);

    // A key may also name a group, whose entries a removal takes along.
    beginGroup(key);
    const QStringList childKeys = allKeys();
    for (const QString &childKey : childKeys) {
        const QString absoluteChildKey = joinedKey(absoluteKey, childKey);
        if (!m_previousValues.contains(absoluteChildKey))
            m_previousValues.insert(absoluteChildKey, value(childKey));
    }
    endGroup();
}

bool ChargingSessionsSettings::changesReachedFile()
{
    if (status() == QSettings::NoError)
        return true;
    if (status() != QSettings::FormatError)
        return false;

    // A file that could not be parsed is reported as a format error even when
    // the new content was written over it, and that first error hides a
    // failed write too. A second object on the same file tells them apart: it
    // has nothing to write when the changes reached the file, and retries
    // (and fails) otherwise.
    QSettings probe(fileName(), QSettings::IniFormat);
    probe.sync();
    return probe.status() == QSettings::NoError;
}

void ChargingSessionsSettings::undoChanges()
{
    // Through an object at the top level, so the absolute keys apply whatever
    // group this one is in; both share the process's view of the file.
    // Removals first: removing a key also removes the group of that name,
    // whose earlier entries are then put back.
    QSettings restorer(fileName(), QSettings::IniFormat);
    for (auto it = m_previousValues.constBegin(); it != m_previousValues.constEnd(); ++it) {
        if (!it.value())
            restorer.remove(it.key());
    }
    for (auto it = m_previousValues.constBegin(); it != m_previousValues.constEnd(); ++it) {
        if (it.value())
            restorer.setValue(it.key(), *it.value());
    }
    m_previousValues.clear();
}
