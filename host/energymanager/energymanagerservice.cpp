/*
 * Keeps charging configurations and charging states as two lists of maps, in memory and in one
 * JSON state file. load() fills both lists from the file once at start. Every public set or remove
 * call goes through setEntry or removeEntry. These build an updated copy of one list and have
 * replaceEntries write the file with that copy and the untouched other list; only then do they
 * adopt the copy and emit the matching signal. Entries are looked up by their "evChargerId"
 * string, and each list holds at most one entry per id.
 */
#include "energymanagerservice.h"
#include "energymanagerlogging.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QSet>

namespace {

// Key that identifies the charger in each entry; the two keys below name the top-level arrays of
// the state file.
const QString chargerIdKey = QStringLiteral("evChargerId");
const QString configurationsKey = QStringLiteral("chargingConfigurations");
const QString statesKey = QStringLiteral("chargingStates");

// The id of an entry, or an empty string when the entry has none that is usable.
QString chargerIdOf(const QVariantMap &entry)
{
    // Only a value whose type is exactly QString counts. A number such as 7, a byte array or a
    // missing key all give an empty string, and callers treat that the same as an empty id.
    const QVariant id = entry.value(chargerIdKey);
    if (id.metaType().id() != QMetaType::QString)
        return QString();
    return id.toString();
}

// Linear search that returns the index of the first entry whose id equals evChargerId, or -1 when
// none does; for example, ids ["a","b"] searched for "b" give 1.
int indexOfCharger(const QList<QVariantMap> &entries, const QString &evChargerId)
{
    for (int i = 0; i < entries.count(); ++i) {
        if (chargerIdOf(entries.at(i)) == evChargerId)
            return i;
    }
    return -1;
}

// Passes the entry through its JSON text, so what is kept in memory is exactly
// what a restart reads back from the state file.
QVariantMap storedForm(const QVariantMap &entry)
{
    // The returned map, not the caller's, is what setEntry stores and emits.
    const QByteArray json = QJsonDocument(QJsonObject::fromVariantMap(entry)).toJson(QJsonDocument::Compact);
    return QJsonDocument::fromJson(json).object().toVariantMap();
}

// Converts each map to a JSON object, keeping the list order, for save().
QJsonArray toJsonArray(const QList<QVariantMap> &entries)
{
    QJsonArray array;
    for (const QVariantMap &entry : entries)
        array.append(QJsonObject::fromVariantMap(entry));
    return array;
}

// Parses one top-level array of the state file into *entries, appending in file order. A missing
// key counts as an empty list and succeeds. Anything else must be an array of objects, each with a
// non-empty "evChargerId" string and no id used twice. On failure it returns false with
// *errorMessage set; entries appended before the bad one stay in *entries, and load() then
// discards them.
bool readEntries(const QJsonObject &root, const QString &key, QList<QVariantMap> *entries, QString *errorMessage)
{
    const QJsonValue value = root.value(key);
    if (value.isUndefined())
        return true;
    if (!value.isArray()) {
        *errorMessage = QStringLiteral("\"%1\" is not a list").arg(key);
        return false;
    }
    QSet<QString> seen;
    const QJsonArray array = value.toArray();
    for (int i = 0; i < array.count(); ++i) {
        // A non-object element converts to an empty map here, so the isObject test and its missing
        // id both reject it.
        const QVariantMap entry = array.at(i).toObject().toVariantMap();
        const QString id = chargerIdOf(entry);
        if (!array.at(i).isObject() || id.isEmpty()) {
            *errorMessage = QStringLiteral("entry %1 of \"%2\" has no \"evChargerId\" string").arg(i).arg(key);
            return false;
        }
        // Duplicates are rejected rather than merged; for example, two entries with id "a" fail
        // with "lists the charger a twice".
        if (seen.contains(id)) {
            *errorMessage = QStringLiteral("\"%1\" lists the charger %2 twice").arg(key, id);
            return false;
        }
        seen.insert(id);
        entries->append(entry);
    }
    return true;
}

}

// Only records the path; nothing is read until load() is called, so both lists start empty.
EnergyManagerService::EnergyManagerService(const QString &stateFilePath, QObject *parent) :
    QObject(parent),
    m_stateFilePath(stateFilePath)
{
}

// The members are replaced only at the end, after the file was read and both arrays passed
// readEntries, so any failure leaves the lists as they were. A missing file returns true without
// touching them either.
bool EnergyManagerService::load(QString *errorMessage)
{
    QFile file(m_stateFilePath);
    if (!file.exists()) {
        qCInfo(dcEnergyManagerService) << "No state file yet at" << m_stateFilePath << "- starting empty";
        return true;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        *errorMessage = QStringLiteral("Cannot read the state file %1: %2").arg(m_stateFilePath, file.errorString());
        return false;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    // A document that parses but whose top level is an array also lands here.
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        *errorMessage = QStringLiteral("The state file %1 is not a JSON object: %2")
                .arg(m_stateFilePath, parseError.errorString());
        return false;
    }
    QList<QVariantMap> configurations;
    QList<QVariantMap> states;
    QString entriesError;
    // The || stops at the first failure, so the states are read only when the configurations were
    // valid, and entriesError holds the message of whichever read failed.
    if (!readEntries(document.object(), configurationsKey, &configurations, &entriesError)
            || !readEntries(document.object(), statesKey, &states, &entriesError)) {
        *errorMessage = QStringLiteral("The state file %1 is malformed: %2").arg(m_stateFilePath, entriesError);
        return false;
    }
    m_chargingConfigurations = configurations;
    m_chargingStates = states;
    qCInfo(dcEnergyManagerService) << "Loaded" << configurations.count() << "charging configurations and"
                                   << states.count() << "charging states from" << m_stateFilePath;
    return true;
}

QString EnergyManagerService::stateFilePath() const
{
    return m_stateFilePath;
}

// Both getters return copies of the lists; changing a copy does not change the service.
QList<QVariantMap> EnergyManagerService::chargingConfigurations() const
{
    return m_chargingConfigurations;
}

QList<QVariantMap> EnergyManagerService::chargingStates() const
{
    return m_chargingStates;
}

// The four public mutators only pick the list; all rules live in setEntry and removeEntry.
EnergyManagerService::EnergyManagerError EnergyManagerService::setChargingConfiguration(const QVariantMap &chargingConfiguration)
{
    return setEntry(EntryKindConfiguration, chargingConfiguration);
}

EnergyManagerService::EnergyManagerError EnergyManagerService::removeChargingConfiguration(const QString &evChargerId)
{
    return removeEntry(EntryKindConfiguration, evChargerId);
}

EnergyManagerService::EnergyManagerError EnergyManagerService::setChargingState(const QVariantMap &chargingState)
{
    return setEntry(EntryKindState, chargingState);
}

EnergyManagerService::EnergyManagerError EnergyManagerService::removeChargingState(const QString &evChargerId)
{
    return removeEntry(EntryKindState, evChargerId);
}

bool EnergyManagerService::failChargingStates() const
{
    return m_failChargingStates;
}

// Logs only when the value flips, so two calls with true log once; the flag is stored either way
// and is not written to the state file.
void EnergyManagerService::setFailChargingStates(bool fail)
{
    if (m_failChargingStates != fail)
        qCInfo(dcEnergyManagerService) << "Charging states" << (fail ? "now fail on request" : "are available again");
    m_failChargingStates = fail;
}

// Worked example: with configurations for "a" and "b", setting a map with id "b" replaces entry 1
// and emits chargingConfigurationChanged, while id "c" is appended as entry 2 and emits
// chargingConfigurationAdded. A map without a usable id returns MissingChargerId before anything
// is written. The changed signal is emitted even when the new entry equals the old one.
EnergyManagerService::EnergyManagerError EnergyManagerService::setEntry(EntryKind kind, const QVariantMap &entry)
{
    const QString id = chargerIdOf(entry);
    if (id.isEmpty())
        return EnergyManagerErrorMissingChargerId;

    // The JSON round trip happens before the lookup, so the stored and emitted map already has the
    // types a restart would read back.
    const QVariantMap stored = storedForm(entry);
    QList<QVariantMap> updated = entries(kind);
    const int index = indexOfCharger(updated, id);
    if (index < 0)
        updated.append(stored);
    else
        updated[index] = stored;

    // On a failed write the in-memory list stays as it was and no signal is emitted.
    if (!replaceEntries(kind, updated))
        return EnergyManagerErrorStateFileNotWritten;
    emitAddedOrChanged(kind, index < 0, stored);
    return EnergyManagerErrorNoError;
}

// An empty id and an id not in the list both give UnknownChargerId, not MissingChargerId. The
// removed signal is emitted only after the removal was written to the file.
EnergyManagerService::EnergyManagerError EnergyManagerService::removeEntry(EntryKind kind, const QString &evChargerId)
{
    QList<QVariantMap> updated = entries(kind);
    const int index = indexOfCharger(updated, evChargerId);
    if (evChargerId.isEmpty() || index < 0)
        return EnergyManagerErrorUnknownChargerId;
    updated.removeAt(index);

    if (!replaceEntries(kind, updated))
        return EnergyManagerErrorStateFileNotWritten;
    emitRemoved(kind, evChargerId);
    return EnergyManagerErrorNoError;
}

// Returns a reference to the member list, so assigning through it, as replaceEntries does, changes
// the service.
QList<QVariantMap> &EnergyManagerService::entries(EntryKind kind)
{
    return kind == EntryKindConfiguration ? m_chargingConfigurations : m_chargingStates;
}

// The file is written first, so a failed write leaves memory as it was.
bool EnergyManagerService::replaceEntries(EntryKind kind, const QList<QVariantMap> &updated)
{
    // save() always receives both lists: the updated copy for the kind being changed and the
    // current member for the other kind, so the file holds the complete new state.
    const bool isConfiguration = kind == EntryKindConfiguration;
    if (!save(isConfiguration ? updated : m_chargingConfigurations, isConfiguration ? m_chargingStates : updated))
        return false;
    entries(kind) = updated;
    return true;
}

// Logs at debug level, then emits exactly one of the four added or changed signals, chosen by kind
// and added.
void EnergyManagerService::emitAddedOrChanged(EntryKind kind, bool added, const QVariantMap &entry)
{
    qCDebug(dcEnergyManagerService) << (kind == EntryKindConfiguration ? "Charging configuration" : "Charging state")
                                    << (added ? "added:" : "changed:") << entry;
    if (kind == EntryKindConfiguration) {
        if (added)
            emit chargingConfigurationAdded(entry);
        else
            emit chargingConfigurationChanged(entry);
    } else {
        if (added)
            emit chargingStateAdded(entry);
        else
            emit chargingStateChanged(entry);
    }
}

// Logs at debug level, then emits the removed signal of the kind's list.
void EnergyManagerService::emitRemoved(EntryKind kind, const QString &evChargerId)
{
    qCDebug(dcEnergyManagerService) << (kind == EntryKindConfiguration ? "Charging configuration" : "Charging state")
                                    << "removed:" << evChargerId;
    if (kind == EntryKindConfiguration)
        emit chargingConfigurationRemoved(evChargerId);
    else
        emit chargingStateRemoved(evChargerId);
}

// Both arrays are always written, empty ones as [], so a later load finds both keys.
bool EnergyManagerService::save(const QList<QVariantMap> &configurations, const QList<QVariantMap> &states)
{
    QJsonObject root;
    root.insert(configurationsKey, toJsonArray(configurations));
    root.insert(statesKey, toJsonArray(states));

    // QSaveFile writes to a temporary file and replaces the state file only in commit(), so a
    // failed write leaves the previous file in place.
    QSaveFile file(m_stateFilePath);
    if (!file.open(QIODevice::WriteOnly)) {
        qCWarning(dcEnergyManagerService) << "Cannot write the state file" << m_stateFilePath << file.errorString();
        return false;
    }
    // A write error here makes commit() below return false, so it is reported there.
    file.write(QJsonDocument(root).toJson(QJsonDocument::Indented));
    if (!file.commit()) {
        qCWarning(dcEnergyManagerService) << "Cannot write the state file" << m_stateFilePath << file.errorString();
        return false;
    }
    return true;
}
