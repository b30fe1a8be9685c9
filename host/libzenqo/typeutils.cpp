/*
 * Registers each id alias and the id list under its alias name, so meta-type lookups by that name
 * resolve too.
 */
#include "typeutils.h"

void registerZenqoMetaTypes()
{
    qRegisterMetaType<ThingId>("ThingId");
    qRegisterMetaType<ThingClassId>("ThingClassId");
    qRegisterMetaType<StateTypeId>("StateTypeId");
    qRegisterMetaType<ActionTypeId>("ActionTypeId");
    qRegisterMetaType<ParamTypeId>("ParamTypeId");
    qRegisterMetaType<EventTypeId>("EventTypeId");
    qRegisterMetaType<PluginId>("PluginId");
    qRegisterMetaType<ThingIds>("ThingIds");
}
