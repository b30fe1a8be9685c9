/*
 * Defines the ChargingSessions logging category and adds its name to the host's category list
 * unless it is already there.
 */
#include "chargingsessionslogging.h"

#include <loggingcategories.h>

Q_LOGGING_CATEGORY(dcChargingSessions, "ChargingSessions")

void registerChargingSessionsLoggingCategory()
{
    const QString name = QString::fromLatin1(dcChargingSessions().categoryName());
    QStringList &categories = zenqoLoggingCategories();
    if (!categories.contains(name))
        categories.append(name);
}
