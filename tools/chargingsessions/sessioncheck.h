#ifndef SESSIONCHECK_H
#define SESSIONCHECK_H

#include <QStringList>
#include <QVariantMap>

// Finds the numbers of a session (a map of GetSessions) that cannot be true:
// more average power than the charger can give, a meter that ran backwards
// (a reset or a swapped meter), no energy at all, or an energy that the
// meter readings do not bear out. A meter reading of 0 counts as not
// recorded. Such sessions are marked wherever they are shown, never hidden:
// the person who signs a statement decides about them.
class SessionCheck
{
public:
    static constexpr double defaultMaxPowerKw = 22.0;
    // The resolution of the energies the store keeps apart from jitter.
    static constexpr double toleranceKWh = 0.001;

    // Empty when the session looks right; otherwise one text per reason.
    static QStringList reasons(const QVariantMap &session, double maxPowerKw = defaultMaxPowerKw);

private:
    static QString powerReason(double energy, qint64 seconds, double maxPowerKw);
};

#endif // SESSIONCHECK_H
