#ifndef HOSTLOGGING_H
#define HOSTLOGGING_H

#include <QLoggingCategory>

// Logging categories of the host server itself. Their names are in the
// host's list of categories (zenqoLoggingCategories()).
Q_DECLARE_LOGGING_CATEGORY(dcApplication)
Q_DECLARE_LOGGING_CATEGORY(dcThing)
Q_DECLARE_LOGGING_CATEGORY(dcJsonRpc)
Q_DECLARE_LOGGING_CATEGORY(dcEnergy)

#endif // HOSTLOGGING_H
