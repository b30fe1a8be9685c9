#ifndef SESSIONSTATEMENTS_H
#define SESSIONSTATEMENTS_H

#include "typeutils.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QVariantList>

class Session;

// The statement texts of the store's reads that vary with their filters, and
// the values its writes bind.
class SessionStatements
{
public:
    static QString thingIdText(const ThingId &thingId);
    // carUuid is NOT NULL: an unknown car is stored as empty text.
    static QString carIdText(const ThingId &carId);
    static QVariant nullWhenEmpty(const QString &value);
    static QVariantList authorizationValues(const QString &username, const QString &displayName, const QString &tagHash);
    static double sessionEnergyAtEnd(const Session &session, double energyEnd);

    static QString reportQuery(const QList<ThingId> &thingIds, bool byCharger, const QDateTime &start,
                               const QDateTime &end, QVariantList *bindValues);
    static QString carQuery(const ThingId &carId, const QDateTime &start, const QDateTime &end,
                            const QString &authorizedUsername, const QString &triggerUsername,
                            const QString &authorizedTagHash, QVariantList *bindValues);

private:
    static double roundedMeterDelta(double delta);
};

#endif // SESSIONSTATEMENTS_H
