#ifndef CHARGINGSESSIONSTESTBASE_H
#define CHARGINGSESSIONSTESTBASE_H

#include <zenqotestbase.h>

#include <QString>
#include <QUuid>
#include <QVariant>

// Fixture of the driver programs that run the host server in-process with the
// charging-sessions plugin loaded from the build tree. Every run starts without
// plugin configuration or report profiles, and every scenario without things.
class ChargingSessionsTestBase : public zenqoserver::ZenqoTestBase
{
    Q_OBJECT
public:
    explicit ChargingSessionsTestBase(QObject *parent = nullptr);

protected slots:
    // The framework runs the form without arguments; empty rules mean the
    // fixture's own.
    void initTestCase(const QString &loggingRules = QString(), bool checkExperienceLoaded = true,
                      bool disableLogEngine = true);
    void cleanupTestCase();
    void init();
    void cleanup();

protected:
    QVariant removeDevice(const QUuid &thingId);
    void removeAllThings();

    static QString toJsonText(const QVariant &value);

private:
    void createTranslationFiles();
    void clearPluginSettings();
    void verifyExperienceLoaded(const QVariant &helloResponse);
};

#endif // CHARGINGSESSIONSTESTBASE_H
