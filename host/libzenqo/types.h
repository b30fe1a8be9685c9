#ifndef TYPES_H
#define TYPES_H

#include <QObject>
#include <QString>

// Enums shared by the host's JSON-RPC API and the handlers that plug into it.
class Types
{
    Q_GADGET
public:
    // What a client must be allowed to do to call a method. The host has no
    // user accounts: every local client holds every scope, and the scope is
    // published through introspection only.
    enum PermissionScope {
        PermissionScopeNone = 0,
        PermissionScopeControlThings = 1,
        PermissionScopeConfigureThings = 2,
        PermissionScopeAdmin = 3
    };
    Q_ENUM(PermissionScope)

    static QString permissionScopeName(PermissionScope scope);
};

#endif // TYPES_H
