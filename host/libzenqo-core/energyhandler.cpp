/*
 * Only names the "Energy" namespace; its constructor registers no methods or notifications.
 */
#include "energyhandler.h"

EnergyHandler::EnergyHandler(QObject *parent)
    : JsonHandler(parent)
{
}

QString EnergyHandler::name() const
{
    return QStringLiteral("Energy");
}
