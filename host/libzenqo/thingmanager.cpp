/*
 * Constructs the abstract registry and registers the meta-types that its signals carry.
 */
#include "thingmanager.h"

ThingManager::ThingManager(QObject *parent)
    : QObject(parent)
{
    registerZenqoMetaTypes();
    qRegisterMetaType<Action>();
    qRegisterMetaType<Thing::ThingError>();
}
