#ifndef CHARGINGSESSIONSTESTS_H
#define CHARGINGSESSIONSTESTS_H

#include "chargingsessionstestbase.h"

#include <QSignalSpy>
#include <QVariantMap>

// The "ChargingSessions" JSON-RPC namespace as a client uses it: the plugin
// configuration and the life of one report profile.
class ChargingSessionsTests : public ChargingSessionsTestBase
{
    Q_OBJECT
public:
    explicit ChargingSessionsTests(QObject *parent = nullptr);

private slots:
    void getConfiguration();
    void setConfiguration_data();
    void setConfiguration();
    void reportProfileCrud();

private:
    QVariant callChargingSessions(const QString &method, const QVariantMap &params = QVariantMap());
    QVariant sendReportProfile(const QString &method, const QVariantMap &reportProfile);
    QVariantMap takeNotification(QSignalSpy &outgoingSpy, const QString &notification);
};

#endif // CHARGINGSESSIONSTESTS_H
