/*
 * Declares the dcMailApi logging category shared by the mail API sources.
 */
#ifndef MAILAPILOGGING_H
#define MAILAPILOGGING_H

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(dcMailApi)

#endif // MAILAPILOGGING_H
