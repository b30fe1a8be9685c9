#ifndef SESSIONQUERY_H
#define SESSIONQUERY_H

#include <QDate>
#include <QString>
#include <QStringList>

// Which sessions a command asks the sessions service for. Dates are days in
// local time; both are inclusive, so --from 2026-11-01 --to 2026-11-30 is all
// of November. The service selects the finished sessions that overlap that
// time.
class SessionQuery
{
public:
    QStringList carThingIds() const;
    void addCarThingId(const QString &carThingId);

    void setFromDate(const QDate &fromDate);
    void setToDate(const QDate &toDate);

    QString authorizedUsername() const;
    void setAuthorizedUsername(const QString &authorizedUsername);

    QString triggerUsername() const;
    void setTriggerUsername(const QString &triggerUsername);

    QString authorizedTagHash() const;
    void setAuthorizedTagHash(const QString &authorizedTagHash);

    // Seconds since the epoch as GetSessions takes them; 0 is an open bound.
    qint64 startTimestamp() const;
    qint64 endTimestamp() const;

private:
    QStringList m_carThingIds;
    QDate m_fromDate;
    QDate m_toDate;
    QString m_authorizedUsername;
    QString m_triggerUsername;
    QString m_authorizedTagHash;
};

#endif // SESSIONQUERY_H
