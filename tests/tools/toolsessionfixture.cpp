/*
 * Builds the session maps the fixture returns from one helper that fills the shared fields, so
 * each list entry states only id, charger, car, times, meters, energy, user, tag and trigger.
 * sessions() and statementSessions() return fixed lists, checkSession() returns one Family car
 * session from given times and meters, and useUtc() switches local time to UTC for the whole
 * process.
 */
#include "toolsessionfixture.h"

#include <QtGlobal>

#include <ctime>

namespace {

// An empty chargerName becomes "Garage wallbox" and the serial is always WB-0042. The authorized
// display name raises the username's first letter, so "alice" gives "Alice". Trigger display and
// source names are set only when a trigger user is given.
QVariantMap session(const QString &id, const QString &chargerName, const QString &carName, qint64 start, qint64 end,
                    double energyStart, double energyEnd, double sessionEnergy, const QString &user,
                    const QString &tagHash, const QString &trigger)
{
    const QString wallbox = QStringLiteral("Garage wallbox");
    return {
        {QStringLiteral("sessionId"), id},
        {QStringLiteral("chargerName"), chargerName.isEmpty() ? wallbox : chargerName},
        {QStringLiteral("chargerSerialNumber"), QStringLiteral("WB-0042")},
        {QStringLiteral("carName"), carName},
        {QStringLiteral("startTimestamp"), start},
        {QStringLiteral("endTimestamp"), end},
        {QStringLiteral("sessionEnergy"), sessionEnergy},
        {QStringLiteral("energyStart"), energyStart},
        {QStringLiteral("energyEnd"), energyEnd},
        {QStringLiteral("authorizedUsername"), user},
        {QStringLiteral("authorizedDisplayName"), user.isEmpty() ? QString() : user.at(0).toUpper() + user.mid(1)},
        {QStringLiteral("authorizedTagHash"), tagHash},
        {QStringLiteral("triggerUsername"), trigger},
        {QStringLiteral("triggerDisplayName"), trigger.isEmpty() ? QString() : QStringLiteral("Carol")},
        {QStringLiteral("triggerSourceName"), trigger.isEmpty() ? QString() : QStringLiteral("app")},
    };
}

}

void ToolSessionFixture::useUtc()
{
    // tzset() makes the C library reread TZ, so later local-time conversions in this process use
    // UTC.
    qputenv("TZ", "UTC");
    ::tzset();
}

QList<QVariantMap> ToolSessionFixture::sessions()
{
    const QString familyCar = QStringLiteral("Family car");
    const QString alice = QStringLiteral("alice");
    return {
        session(QStringLiteral("7"), QString(), familyCar, 1793692800, 1793701800, 100.0, 112.5, 12.5, alice,
                QStringLiteral("tag-a"), QString()),
        session(QStringLiteral("8"), QStringLiteral("Carport; east"), QStringLiteral("Van"), 1795197600, 1795209300,
                200.0, 230.25, 30.25, QStringLiteral("bob"), QStringLiteral("tag-b"), QStringLiteral("carol")),
        session(QStringLiteral("9"), QString(), familyCar, 1796108400, 1796111100, 112.5, 117.5, 5.0, alice,
                QStringLiteral("tag-a"), QString()),
        session(QStringLiteral("10"), QString(), familyCar, 1796249400, 1796252700, 117.5, 117.4996, -0.0004,
                QString(), QString(), QString()),
    };
}

QList<QVariantMap> ToolSessionFixture::statementSessions()
{
    // sessions() comes first, so the four shared sessions keep their positions in this longer
    // list.
    return sessions() + QList<QVariantMap>{
        session(QStringLiteral("11"), QString(), QStringLiteral("Family car"), 1796081400, 1796084100, 111.75, 112.5,
                0.75, QStringLiteral("alice"), QStringLiteral("tag-a"), QString()),
        session(QStringLiteral("12"), QStringLiteral("Carport; east"), QStringLiteral("Van"), 1796929200, 1796936400,
                230.25, 244.25, 14.0, QStringLiteral("bob"), QStringLiteral("tag-b"), QString()),
    };
}

QVariantMap ToolSessionFixture::checkSession(const QString &id, qint64 start, qint64 end, double meterStart,
                                        double meterEnd, double energy)
{
    // Charger, car, user and tag are fixed as for the Family car sessions; only id, times, meters
    // and energy vary.
    return ::session(id, QString(), QStringLiteral("Family car"), start, end, meterStart, meterEnd, energy,
                     QStringLiteral("alice"), QStringLiteral("tag-a"), QString());
}
