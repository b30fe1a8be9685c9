/*
 * Plain accessors of Session: each setter stores its argument as given, with no checks, and each
 * getter returns the stored value.
 */
#include "session.h"

// SessionRowReader fills this with the decimal text of the row's integer id, so a result without
// an id column gives "0".
QString Session::sessionId() const
{
    return m_sessionId;
}

void Session::setSessionId(const QString &sessionId)
{
    m_sessionId = sessionId;
}

// SessionRowReader reads both uuid columns without dropping semicolons, unlike the name and user
// columns.
QString Session::chargerUuid() const
{
    return m_chargerUuid;
}

void Session::setChargerUuid(const QString &chargerUuid)
{
    m_chargerUuid = chargerUuid;
}

QString Session::chargerName() const
{
    return m_chargerName;
}

void Session::setChargerName(const QString &chargerName)
{
    m_chargerName = chargerName;
}

QString Session::chargerSerialNumber() const
{
    return m_chargerSerialNumber;
}

void Session::setChargerSerialNumber(const QString &chargerSerialNumber)
{
    m_chargerSerialNumber = chargerSerialNumber;
}

QString Session::carUuid() const
{
    return m_carUuid;
}

void Session::setCarUuid(const QString &carUuid)
{
    m_carUuid = carUuid;
}

QString Session::carName() const
{
    return m_carName;
}

void Session::setCarName(const QString &carName)
{
    m_carName = carName;
}

// SessionRowReader may hand the same date-time to start, end and last update when their seconds
// match, as the reader's comment explains.
QDateTime Session::startTimestamp() const
{
    return m_startTimestamp;
}

void Session::setStartTimestamp(const QDateTime &startTimestamp)
{
    m_startTimestamp = startTimestamp;
}

// An open session has a NULL end in the store, which SQLite reads as 0 seconds, so this holds the
// local date-time for second 0 rather than an invalid one.
QDateTime Session::endTimestamp() const
{
    return m_endTimestamp;
}

void Session::setEndTimestamp(const QDateTime &endTimestamp)
{
    m_endTimestamp = endTimestamp;
}

QDateTime Session::lastUpdate() const
{
    return m_lastUpdate;
}

void Session::setLastUpdate(const QDateTime &lastUpdate)
{
    m_lastUpdate = lastUpdate;
}

// Zero both by default and when the result lacks this column; a NULL column also reads as 0.0 from
// SQLite.
double Session::sessionEnergy() const
{
    return m_sessionEnergy;
}

void Session::setSessionEnergy(double sessionEnergy)
{
    m_sessionEnergy = sessionEnergy;
}

double Session::energyStart() const
{
    return m_energyStart;
}

void Session::setEnergyStart(double energyStart)
{
    m_energyStart = energyStart;
}

double Session::energyEnd() const
{
    return m_energyEnd;
}

void Session::setEnergyEnd(double energyEnd)
{
    m_energyEnd = energyEnd;
}

QString Session::authorizedUsername() const
{
    return m_authorizedUsername;
}

void Session::setAuthorizedUsername(const QString &authorizedUsername)
{
    m_authorizedUsername = authorizedUsername;
}

QString Session::authorizedDisplayName() const
{
    return m_authorizedDisplayName;
}

void Session::setAuthorizedDisplayName(const QString &authorizedDisplayName)
{
    m_authorizedDisplayName = authorizedDisplayName;
}

// Set from the stored text as it is; nothing here hashes or checks it.
QString Session::authorizedTagHash() const
{
    return m_authorizedTagHash;
}

void Session::setAuthorizedTagHash(const QString &authorizedTagHash)
{
    m_authorizedTagHash = authorizedTagHash;
}

QString Session::triggerUsername() const
{
    return m_triggerUsername;
}

void Session::setTriggerUsername(const QString &triggerUsername)
{
    m_triggerUsername = triggerUsername;
}

QString Session::triggerDisplayName() const
{
    return m_triggerDisplayName;
}

void Session::setTriggerDisplayName(const QString &triggerDisplayName)
{
    m_triggerDisplayName = triggerDisplayName;
}

QString Session::triggerSourceName() const
{
    return m_triggerSourceName;
}

void Session::setTriggerSourceName(const QString &triggerSourceName)
{
    m_triggerSourceName = triggerSourceName;
}
