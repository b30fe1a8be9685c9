/*
 * Defines dcTests with the category name "Tests" shown in log output.
 */
#include "testslogging.h"

Q_LOGGING_CATEGORY(dcTests, "Tests")
