#ifndef TESTENERGYHANDLER_H
#define TESTENERGYHANDLER_H

#include "jsonhandler.h"

class ThingManager;

// The JSON-RPC namespace "TestEnergy" of the test energy plugin. It counts
// every call, so tests can prove that a refused request never reached it.
class TestEnergyHandler : public JsonHandler
{
    Q_OBJECT
    Q_PROPERTY(int callCount READ callCount)
public:
    enum TestMode {
        TestModeOff,
        TestModeOn
    };
    Q_ENUM(TestMode)

    TestEnergyHandler(ThingManager *thingManager, QObject *parent = nullptr);

    QString name() const override;
    int callCount() const;

    Q_INVOKABLE JsonReply *Ping(const QVariantMap &params);
    Q_INVOKABLE JsonReply *Check(const QVariantMap &params);
    Q_INVOKABLE JsonReply *FinishLater(const QVariantMap &params);
    Q_INVOKABLE JsonReply *NeverFinish(const QVariantMap &params);

signals:
    void Pinged(const QVariantMap &params);

private:
    ThingManager *m_thingManager;
    int m_callCount = 0;
};

#endif // TESTENERGYHANDLER_H
