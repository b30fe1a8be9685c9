#ifndef SESSIONQUERY_H
#define SESSIONQUERY_H

#include <QDate>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

// Which sessions a command asks the sessions service for. Dates are days in
// local time; both are inclusive, so --from 2026-11-01 --to 2026-11-30 is all
// of November. The service selects the finished sessions that overlap that
// time.
class SessionQuery
{
public:
    QStringList carThingIds() const;
    void addCarThingId(const QString &carThingId);

    // Cars given by name: the service knows cars by id only, so these are
    // selected here, comparing names without regard to case.
    QStringList carNames() const;
    void addCarName(const QString &carName);

    QDate fromDate() const;
    void setFromDate(const QDate &fromDate);
    QDate toDate() const;
    void setToDate(const QDate &toDate);

    // A session belongs to the day (and month) in which it ended, as in the
    // mailed reports; without this, to every day it reaches into.
    bool selectsByEnd() const;
    void setSelectsByEnd(bool selectsByEnd);

    QString authorizedUsername() const;
    void setAuthorizedUsername(const QString &authorizedUsername);

    QString triggerUsername() const;
    void setTriggerUsername(const QString &triggerUsername);

    QString authorizedTagHash() const;
    void setAuthorizedTagHash(const QString &authorizedTagHash);

    // Seconds since the epoch as GetSessions takes them; 0 is an open bound.
    qint64 startTimestamp() const;
    qint64 endTimestamp() const;

    // What the service cannot select: cars by name, and sessions by their end.
    bool selects(const QVariantMap &session) const;
    QList<QVariantMap> select(const QList<QVariantMap> &sessions) const;

private:
    QStringList m_carThingIds;
    QDate m_fromDate;
    QDate m_toDate;
    QString m_authorizedUsername;
    QString m_triggerUsername;
    QString m_authorizedTagHash;
    QStringList m_carNames;
    bool m_selectsByEnd = false;
};

#endif // SESSIONQUERY_H
