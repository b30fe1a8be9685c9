/*
 * Checks one session map for numbers that cannot be true and returns one text per problem found.
 * reasons reads the energy, both meter readings and both timestamps from the map. It tests the
 * energy for zero, or else asks powerReason whether the average power is too high, and then runs
 * the meter checks on their own.
 */
#include "sessioncheck.h"

#include <QtMath>

namespace {

double number(const QVariantMap &session, const char *key)
{
    // A missing key or a value that is not a number reads as 0.
    return session.value(QLatin1String(key)).toDouble();
}

QString kWh(double value)
{
    // Four decimals show the 0.001 kWh tolerance with a digit to spare.
    return QString::number(value, 'f', 4);
}

}

QStringList SessionCheck::reasons(const QVariantMap &session, double maxPowerKw)
{
    const double energy = number(session, "sessionEnergy");
    const double meterStart = number(session, "energyStart");
    const double meterEnd = number(session, "energyEnd");
    const qint64 seconds = session.value(QStringLiteral("endTimestamp")).toLongLong()
            - session.value(QStringLiteral("startTimestamp")).toLongLong();

    QStringList reasons;
    // The test is negated so that NaN, which fails every comparison, also counts as zero energy.
    // Power is checked only when there is energy.
    if (!(energy >= toleranceKWh)) {
        reasons.append(QStringLiteral("zero energy (%1 kWh)").arg(kWh(energy)));
    } else {
        const QString power = powerReason(energy, seconds, maxPowerKw);
        if (!power.isEmpty())
            reasons.append(power);
    }
    // A reading of 0 counts as not recorded, so no meter check runs unless both readings are
    // present.
    if (meterStart != 0.0 && meterEnd != 0.0) {
        if (meterEnd < meterStart) {
            reasons.append(QStringLiteral("meter at the end (%1 kWh) below the meter at the start (%2 kWh), "
                                          "a meter reset").arg(kWh(meterEnd), kWh(meterStart)));
        } else if (qAbs(energy - (meterEnd - meterStart)) > toleranceKWh + 1e-9) {
            // Example: energy 10.000 with readings 100.000 and 110.002 gives a gap of 0.002, which
            // is above 0.001 and flagged. The added 1e-9 keeps a gap of exactly the tolerance from
            // tripping on rounding.
            reasons.append(QStringLiteral("energy %1 kWh differs from the meter readings' difference %2 kWh")
                           .arg(kWh(energy), kWh(meterEnd - meterStart)));
        }
    }
    return reasons;
}

QString SessionCheck::powerReason(double energy, qint64 seconds, double maxPowerKw)
{
    // A zero or negative duration gives no power, so it is reported on its own instead of dividing
    // by it.
    if (seconds <= 0)
        return QStringLiteral("%1 kWh in no time (end not after start)").arg(kWh(energy));
    // Example: 11 kWh over 1800 s is 11 / 0.5 = 22 kW, which equals the default limit and is not
    // flagged. Over 1799 s it is about 22.01 kW and flagged.
    const double averageKw = energy / (seconds / 3600.0);
    if (averageKw <= maxPowerKw)
        return QString();
    return QStringLiteral("average power %1 kW above %2 kW").arg(QString::number(averageKw, 'f', 1),
                                                               QString::number(maxPowerKw, 'g', 6));
}
