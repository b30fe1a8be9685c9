#ifndef CHECKFORMATTER_H
#define CHECKFORMATTER_H

#include <QList>
#include <QString>
#include <QVariantMap>

// What "chargingsessions check" prints: the sessions whose numbers cannot be
// true, each with its reasons, and how many of how many that is.
class CheckFormatter
{
public:
    static QString format(const QList<QVariantMap> &sessions, double maxPowerKw);
};

#endif // CHECKFORMATTER_H
