#ifndef TESTSLOGGING_H
#define TESTSLOGGING_H

#include <QLoggingCategory>

// The host's logging category "Tests", for programs built on ZenqoTestBase.
Q_DECLARE_LOGGING_CATEGORY(dcTests)

#endif // TESTSLOGGING_H
