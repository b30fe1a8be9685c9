/*
 * Turns a permission scope into its enum key name through Qt's meta-enum.
 */
#include "types.h"

#include <QMetaEnum>

QString Types::permissionScopeName(PermissionScope scope)
{
    return QString::fromLatin1(QMetaEnum::fromType<PermissionScope>().valueToKey(scope));
}
