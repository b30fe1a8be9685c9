#ifndef ENERGYHANDLER_H
#define ENERGYHANDLER_H

#include "jsonhandler.h"

// The namespace "Energy". The host's energy logic lives in its energy
// plugins, each with a namespace of its own; this one exists so that clients
// can switch its notifications on like on any full host.
class EnergyHandler : public JsonHandler
{
    Q_OBJECT
public:
    explicit EnergyHandler(QObject *parent = nullptr);

    QString name() const override;
};

#endif // ENERGYHANDLER_H
