/*
 * Returns a static list, built on the first call, which callers extend in place.
 */
#include "loggingcategories.h"

QStringList &zenqoLoggingCategories()
{
    static QStringList categories = {
        QStringLiteral("Application"),
        QStringLiteral("Thing"),
        QStringLiteral("JsonRpc"),
        QStringLiteral("Energy"),
    };
    return categories;
}
