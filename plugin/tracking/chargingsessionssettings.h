#ifndef CHARGINGSESSIONSSETTINGS_H
#define CHARGINGSESSIONSSETTINGS_H

#include <QHash>
#include <QSettings>
#include <QVariant>

#include <optional>

// The plugin's settings file "chargingsessions.conf" in the host's settings
// directory. Short-lived: create one on the stack where the file is read or
// written.
//
// Writes go through writeValue() and removeEntry() and end with commit(), so a
// rejected change leaves both the file and this process untouched: QSettings
// keeps unwritten changes in a cache it shares between all objects on the same
// file, and a later, unrelated write would otherwise save them after all.
class ChargingSessionsSettings : public QSettings
{
    Q_OBJECT
public:
    ChargingSessionsSettings();

    // The session store's file in the host's storage directory.
    static QString databaseName();

    // Like setValue() and remove(), relative to the current group, but undone
    // by a commit() that fails. Removing a group removes what it holds.
    void writeValue(const QString &key, const QVariant &value);
    void removeEntry(const QString &key);

    // Writes the changes to the file. False, with a warning, when the file
    // does not hold them afterwards; the changed entries then get their
    // previous values back.
    bool commit();

private:
    void rememberPreviousValues(const QString &key);
    bool changesReachedFile();
    void undoChanges();

    // Absolute key -> value before the first change through this object;
    // no value when the key did not exist.
    QHash<QString, std::optional<QVariant>> m_previousValues;
};

#endif // CHARGINGSESSIONSSETTINGS_H
