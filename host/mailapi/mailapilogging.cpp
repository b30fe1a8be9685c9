/*
 * Defines the MailApi logging category that the mail API code logs to.
 */
#include "mailapilogging.h"

Q_LOGGING_CATEGORY(dcMailApi, "MailApi")
