/*
 * Empty constructor for a plugin whose interface id the host must skip.
 */
#include "otherinterfaceplugin.h"

OtherInterfacePlugin::OtherInterfacePlugin(QObject *parent)
    : QObject(parent)
{
}
