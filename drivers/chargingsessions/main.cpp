#include "chargingsessionstests.h"

#include <privatesystembus.h>
#include <testslogging.h>

#include <QCoreApplication>
#include <QTest>

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);

    // The plugin joins the system bus as soon as the host loads it; a bus of
    // the program's own keeps it off the machine's and away from other runs.
    PrivateSystemBus systemBus;
    if (!systemBus.start()) {
        qCCritical(dcTests) << "Could not start a private system bus:" << systemBus.errorString();
        return 1;
    }

    ChargingSessionsTests tests;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tests, argc, argv);
}
