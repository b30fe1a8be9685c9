#ifndef SESSIONSUMMARY_H
#define SESSIONSUMMARY_H

#include <QList>
#include <QString>
#include <QVariantMap>

// Sessions and kWh of a list of session maps, per car and month in which a
// session ended (local time, the rule of the reports and statements) and per
// authorized user. The maps carry car names, not ids,
// so cars of the same name count as one.
class SessionSummary
{
public:
    struct Row
    {
        // The car, or the authorized user.
        QString name;
        // "yyyy-MM"; empty in the per-user rows.
        QString month;
        int sessionCount = 0;
        double energy = 0.0;
        // As a statement bills it: each session to the watt hour.
        qint64 wattHours = 0;
    };

    explicit SessionSummary(const QList<QVariantMap> &sessions);

    // Ordered by car name, then month.
    QList<Row> carMonths() const;
    // Ordered by user name.
    QList<Row> users() const;

    int sessionCount() const;
    double energy() const;

    // Meter jitter can leave a session with a tiny or negative energy; like
    // the reports, it counts as nothing.
    static double countedEnergy(double sessionEnergy);

private:
    static void add(QList<Row> *rows, const QString &name, const QString &month, double energy);

    QList<Row> m_carMonths;
    QList<Row> m_users;
    int m_sessionCount = 0;
    double m_energy = 0.0;
};

#endif // SESSIONSUMMARY_H
