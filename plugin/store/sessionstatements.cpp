#include "sessionstatements.h"
#include "chargingsessionslogging.h"
#include "session.h"

#include <cmath>
#include <limits>

QString SessionStatements::thingIdText(const ThingId &thingId)
{
    return thingId.toString(QUuid::WithoutBraces);
}

QString SessionStatements::carIdText(const ThingId &carId)
{
    return carId.isNull() ? QStringLiteral("") : thingIdText(carId);
}

// Half away from zero to 4 decimals. A delta that does not fit the 32-bit
// intermediate is not a meter delta at all and comes back as NaN.
double SessionStatements::roundedMeterDelta(double delta)
{
    const double scaled = delta * 10000.0;
    const double shifted = scaled + std::copysign(0.5, scaled);
    const double lowest = static_cast<double>(std::numeric_limits<qint32>::min()) - 1.0;
    const double highest = static_cast<double>(std::numeric_limits<qint32>::max()) + 1.0;
    if (!(shifted > lowest && shifted < highest))
        return std::numeric_limits<double>::quiet_NaN();
    return static_cast<qint32>(shifted) / 10000.0;
}

double SessionStatements::sessionEnergyAtEnd(const Session &session, double energyEnd)
{
    const double storedEnergy = session.sessionEnergy();
    const double fallback = storedEnergy >= 0.001 ? storedEnergy : 0.0;
    const double energyStart = session.energyStart();
    if (energyEnd == 0.0 || energyStart == 0.0)
        return fallback;

    const double delta = roundedMeterDelta(energyEnd - energyStart);
    if (delta >= 0.001) {
        qCDebug(dcChargingSessions()) << "Calculated session energy from start:" << energyStart << "end:" << energyEnd
                                      << "=" << delta << "kWh";
        return delta;
    }
    qCDebug(dcChargingSessions()) << "Ignoring invalid meter delta from start:" << energyStart << "end:" << energyEnd
                                  << "=" << delta << "kWh";
    return fallback;
}

QVariant SessionStatements::nullWhenEmpty(const QString &value)
{
    return value.isEmpty() ? QVariant(QMetaType::fromType<QString>()) : QVariant(value);
}

// Without a username there is no authorization to record, whatever the display
// name and tag hash hold.
QVariantList SessionStatements::authorizationValues(const QString &username, const QString &displayName,
                                                    const QString &tagHash)
{
    if (username.isEmpty())
        return { nullWhenEmpty(QString()), nullWhenEmpty(QString()), nullWhenEmpty(QString()) };
    return { nullWhenEmpty(username), nullWhenEmpty(displayName), nullWhenEmpty(tagHash) };
}

QString SessionStatements::reportQuery(const QList<ThingId> &thingIds, bool byCharger, const QDateTime &start,
                                       const QDateTime &end, QVariantList *bindValues)
{
    QStringList conditions { QStringLiteral("endTimestamp IS NOT NULL") };
    if (start.isValid()) {
        conditions << QStringLiteral("endTimestamp >= ?");
        *bindValues << start.toSecsSinceEpoch();
    }
    if (end.isValid()) {
        conditions << QStringLiteral("endTimestamp < ?");
        *bindValues << end.toSecsSinceEpoch();
    }
    if (!thingIds.isEmpty()) {
        QStringList placeholders;
        for (const ThingId &thingId : thingIds) {
            placeholders << QStringLiteral("?");
            *bindValues << thingIdText(thingId);
        }
        conditions << QStringLiteral("%1 IN (%2)").arg(byCharger ? QStringLiteral("chargerUuid") : QStringLiteral("carUuid"),
                                                        placeholders.join(QStringLiteral(", ")));
    }
    return QStringLiteral("SELECT * FROM chargingSessions WHERE %1 ORDER BY endTimestamp DESC;")
            .arg(conditions.join(QStringLiteral(" AND ")));
}

QString SessionStatements::carQuery(const ThingId &carId, const QDateTime &start, const QDateTime &end,
                                    const QString &authorizedUsername, const QString &triggerUsername,
                                    const QString &authorizedTagHash, QVariantList *bindValues)
{
    QStringList conditions { QStringLiteral("endTimestamp IS NOT NULL") };
    const auto addCondition = [&](const QString &condition, const QVariant &value) {
        conditions << condition;
        *bindValues << value;
    };
    if (!carId.isNull())
        addCondition(QStringLiteral("carUuid = ?"), thingIdText(carId));
    if (!authorizedUsername.isEmpty())
        addCondition(QStringLiteral("authorizedUsername = ?"), authorizedUsername);
    if (!triggerUsername.isEmpty())
        addCondition(QStringLiteral("triggerUsername = ?"), triggerUsername);
    if (!authorizedTagHash.isEmpty())
        addCondition(QStringLiteral("authorizedTagHash = ?"), authorizedTagHash);
    // Overlap: a session counts when any part of it lies in the range.
    if (end.isValid())
        addCondition(QStringLiteral("startTimestamp <= ?"), end.toSecsSinceEpoch());
    if (start.isValid())
        addCondition(QStringLiteral("endTimestamp >= ?"), start.toSecsSinceEpoch());
    // Sessions that start in the same second come in the order they were
    // recorded: otherwise SQLite gives them in the order of its plan, which a
    // range changes (the end-time index instead of the table), and the same
    // sessions asked for in parts would not read as asked for at once.
    return QStringLiteral("SELECT * FROM chargingSessions WHERE %1 ORDER BY startTimestamp DESC, id ASC;")
            .arg(conditions.join(QStringLiteral(" AND ")));
}
