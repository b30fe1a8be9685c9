#ifndef LOGGINGCATEGORIES_H
#define LOGGINGCATEGORIES_H

#include <QStringList>

// The names of every logging category known to the host. Plugins append the
// names of their own categories so the host can list and filter them.
QStringList &zenqoLoggingCategories();

#endif // LOGGINGCATEGORIES_H
