/*
 * Defines the dcTestSupport logging category, named TestSupport, used by the test helpers.
 */
#include "testsupportlogging.h"

Q_LOGGING_CATEGORY(dcTestSupport, "TestSupport")
