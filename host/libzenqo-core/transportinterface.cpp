/*
 * Constructs the abstract transport, passing the parent on to QObject.
 */
#include "transportinterface.h"

TransportInterface::TransportInterface(QObject *parent)
    : QObject(parent)
{
}
