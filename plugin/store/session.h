/*
 * Declares Session, a value type for one stored charging session: identifiers, names and user
 * fields as strings, three date-times and three energies as doubles. It is copied by value, moved
 * as raw memory in containers, and can be held in a QVariant.
 */
#ifndef SESSION_H
#define SESSION_H

#include <QDateTime>
#include <QMetaType>
#include <QString>

// One stored charging session, as read back from the store.
class Session
{
public:
    // A default session has empty strings, invalid date-times and energies of 0.0.
    Session() = default;

    QString sessionId() const;
    void setSessionId(const QString &sessionId);

    QString chargerUuid() const;
    void setChargerUuid(const QString &chargerUuid);

    QString chargerName() const;
    void setChargerName(const QString &chargerName);

    QString chargerSerialNumber() const;
    void setChargerSerialNumber(const QString &chargerSerialNumber);

    QString carUuid() const;
    void setCarUuid(const QString &carUuid);

    QString carName() const;
    void setCarName(const QString &carName);

    QDateTime startTimestamp() const;
    void setStartTimestamp(const QDateTime &startTimestamp);

    QDateTime endTimestamp() const;
    void setEndTimestamp(const QDateTime &endTimestamp);

    QDateTime lastUpdate() const;
    void setLastUpdate(const QDateTime &lastUpdate);

    double sessionEnergy() const;
    void setSessionEnergy(double sessionEnergy);

    double energyStart() const;
    void setEnergyStart(double energyStart);

    double energyEnd() const;
    void setEnergyEnd(double energyEnd);

    QString authorizedUsername() const;
    void setAuthorizedUsername(const QString &authorizedUsername);

    QString authorizedDisplayName() const;
    void setAuthorizedDisplayName(const QString &authorizedDisplayName);

    QString authorizedTagHash() const;
    void setAuthorizedTagHash(const QString &authorizedTagHash);

    QString triggerUsername() const;
    void setTriggerUsername(const QString &triggerUsername);

    QString triggerDisplayName() const;
    void setTriggerDisplayName(const QString &triggerDisplayName);

    QString triggerSourceName() const;
    void setTriggerSourceName(const QString &triggerSourceName);

private:
    // Text, not a number: the reader converts the row's integer id to its decimal form.
    QString m_sessionId;
    QString m_chargerUuid;
    QString m_chargerName;
    QString m_chargerSerialNumber;
    QString m_carUuid;
    QString m_carName;
    // These three come from epoch seconds converted to local time by LocalDateTimes, each carrying
    // a fixed offset from UTC rather than a zone.
    QDateTime m_startTimestamp;
    QDateTime m_endTimestamp;
    QDateTime m_lastUpdate;
    // The in-class zeros are also what the reader stores for a column missing from the result.
    double m_sessionEnergy = 0.0;
    double m_energyStart = 0.0;
    double m_energyEnd = 0.0;
    QString m_authorizedUsername;
    QString m_authorizedDisplayName;
    QString m_authorizedTagHash;
    QString m_triggerUsername;
    QString m_triggerDisplayName;
    QString m_triggerSourceName;
};

// Its members are all relocatable, so a growing list of 100,000 sessions
// is moved as memory, not session by session.
Q_DECLARE_TYPEINFO(Session, Q_RELOCATABLE_TYPE);
// Lets a Session travel inside a QVariant, as a whole list of them does through replies.
Q_DECLARE_METATYPE(Session)

#endif // SESSION_H
