#ifndef ENERGYMANAGER_H
#define ENERGYMANAGER_H

#include <QObject>

// The host's energy manager as energy plugins see it. Charger to car
// assignments live in the separate energy manager service on the system bus;
// this object is the in-process handle the host passes to energy plugins.
class EnergyManager : public QObject
{
    Q_OBJECT
public:
    explicit EnergyManager(QObject *parent = nullptr);
};

#endif // ENERGYMANAGER_H
