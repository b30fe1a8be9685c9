/*
 * Sets up and tears down an in-process host server for the charging-sessions driver programs. The
 * constructor points the energy plugin search path at the build tree through an environment
 * variable. initTestCase then writes placeholder translation files, clears the plugin settings
 * file, hands the logging rules to the base fixture and sends a JSON-RPC hello, which it can check
 * for the expected experience before enabling notifications. Every scenario, and the run's end,
 * removes all things through Integrations.GetThings and Integrations.RemoveThing. A QVERIFY inside
 * a helper only leaves that helper, so callers test QTest::currentTestFailed() after each helper
 * that can fail.
 */
#include "chargingsessionstestbase.h"

#include <testslogging.h>
#include <thing.h>
#include <zenqosettings.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QMetaEnum>
#include <QSettings>
#include <QTest>

namespace {

// Joined with newlines into one rules string, used only when initTestCase gets empty rules.
const QString defaultLoggingRules = QStringList {
    QStringLiteral("*.info=true"),
    QStringLiteral("*.debug=false"),
    QStringLiteral("Application.debug=true"),
    QStringLiteral("Tests.debug=true"),
    QStringLiteral("LogEngine.info=false"),
    QStringLiteral("Experiences.debug=true"),
    QStringLiteral("ChargingSessions.debug=true"),
    QStringLiteral("EnergyMocks.debug=true"),
    QStringLiteral("DBus.warning=false"),
}.join(QLatin1Char('\n'));

// An installed host ships a translation per locale; placeholders stand in for
// them, since no check reads translated text.
const QStringList translationLocales { QStringLiteral("de"), QStringLiteral("en_US") };

// Compared whole against each entry of the hello reply's "experiences" list, so an entry with
// another version or extra keys does not match.
const QVariantMap expectedExperience { { QStringLiteral("name"), QStringLiteral("ChargingSessions") },
                                       { QStringLiteral("version"), QStringLiteral("0.2") } };

// Passed to enableNotifications only after the experience check has passed.
const QStringList notificationNamespaces { QStringLiteral("Integrations"), QStringLiteral("Energy"),
                                           QStringLiteral("ChargingSessions") };

// The plugin's settings file, emptied at the start of each run so no configuration carries over
// between runs.
QString pluginSettingsFile()
{
    return ZenqoSettings::settingsPath() + QStringLiteral("/chargingsessions.conf");
}

// The name of ThingError value 0, read from Thing's meta object at run time rather than written as
// text, so it follows the enum's own key.
QString thingNoErrorKey()
{
    const QMetaObject &thingMetaObject = Thing::staticMetaObject;
    const QMetaEnum thingError = thingMetaObject.enumerator(thingMetaObject.indexOfEnumerator("ThingError"));
    return QString::fromLatin1(thingError.valueToKey(0));
}

}

// The variable is set here, before the base fixture's initTestCase runs, so it is already present
// when the server is started there.
ChargingSessionsTestBase::ChargingSessionsTestBase(QObject *parent)
    : zenqoserver::ZenqoTestBase(parent)
{
    qCDebug(dcTests) << "Running in:" << QDir::currentPath();

    // ctest runs the program three levels below the build directory, where the
    // plugin module lands.
    const QString pluginDirectory = QDir(QDir::currentPath() + QStringLiteral("/../../../energyplugin/")).absolutePath();
    qCDebug(dcTests) << "Energy plugin path:" << pluginDirectory;
    qputenv("ZENQO_ENERGY_PLUGINS_EXTRA_PATH", pluginDirectory.toUtf8());

    qCDebug(dcTests).nospace().noquote()
            << "ZENQO_ENERGY_PLUGINS_EXTRA_PATH=" << qEnvironmentVariable("ZENQO_ENERGY_PLUGINS_EXTRA_PATH");
    qCDebug(dcTests).nospace().noquote()
            << "ZENQO_EXPERIENCE_PLUGINS_PATH=" << qEnvironmentVariable("ZENQO_EXPERIENCE_PLUGINS_PATH");
}

void ChargingSessionsTestBase::initTestCase(const QString &loggingRules, bool checkExperienceLoaded,
                                            bool disableLogEngine)
{
    // Runs first, so a failure to create the files stops the run before the settings are cleared
    // or the server is started.
    createTranslationFiles();
    if (QTest::currentTestFailed())
        return;
    // Cleared before the base fixture's initTestCase runs.
    clearPluginSettings();

    zenqoserver::ZenqoTestBase::initTestCase(loggingRules.isEmpty() ? defaultLoggingRules : loggingRules,
                                             disableLogEngine);

    const QVariant hello = injectAndWait(QStringLiteral("JSONRPC.Hello"));
    qCDebug(dcTests) << qUtf8Printable(toJsonText(hello));

    // A caller that passes false skips both the experience check and the notification setup.
    if (checkExperienceLoaded) {
        verifyExperienceLoaded(hello);
        if (QTest::currentTestFailed())
            return;
        enableNotifications(notificationNamespaces);
        if (QTest::currentTestFailed())
            return;
    }

    // Leaves the first scenario starting with no things, as init does for the later ones.
    removeAllThings();
}

void ChargingSessionsTestBase::cleanupTestCase()
{
    removeAllThings();
    zenqoserver::ZenqoTestBase::cleanupTestCase();
}

void ChargingSessionsTestBase::init()
{
    removeAllThings();
}

void ChargingSessionsTestBase::cleanup()
{
    removeAllThings();
}

QVariant ChargingSessionsTestBase::removeDevice(const QUuid &thingId)
{
    qCDebug(dcTests) << "Remove device" << thingId;
    return injectAndWait(QStringLiteral("Integrations.RemoveThing"), { { QStringLiteral("thingId"), thingId } });
}

void ChargingSessionsTestBase::removeAllThings()
{
    // Missing "params" or "things" keys give an empty list, so nothing is removed.
    const QVariant response = injectAndWait(QStringLiteral("Integrations.GetThings"));
    const QVariantList things = response.toMap().value(QStringLiteral("params")).toMap().value(QStringLiteral("things")).toList();
    const QString noError = thingNoErrorKey();
    for (const QVariant &thing : things) {
        const QVariantMap thingMap = thing.toMap();
        qCDebug(dcTests) << "Removing thing" << thingMap.value(QStringLiteral("name")).toString();
        // Each removal must report the name of ThingError value 0 in its "thingError" field; one
        // failed check does not stop the loop.
        verifyError(removeDevice(thingMap.value(QStringLiteral("id")).toUuid()), QStringLiteral("thingError"), noError);
    }
}

QString ChargingSessionsTestBase::toJsonText(const QVariant &value)
{
    return QString::fromUtf8(QJsonDocument::fromVariant(value).toJson());
}

void ChargingSessionsTestBase::createTranslationFiles()
{
    // Every file is opened with Truncate, so an existing file is overwritten with the one-space
    // placeholder.
    QDir().mkpath(ZenqoSettings::translationsPath());
    for (const QString &locale : translationLocales) {
        QFile translationFile(ZenqoSettings::translationsPath() + QStringLiteral("/zenqod-") + locale + QStringLiteral(".qm"));
        QVERIFY2(translationFile.open(QIODevice::WriteOnly | QIODevice::Truncate), "Could not create translation file.");
        translationFile.write(" ");
        translationFile.close();
    }
}

void ChargingSessionsTestBase::clearPluginSettings()
{
    QSettings settings(pluginSettingsFile(), QSettings::IniFormat);
    // clear() removes every key from that INI file.
    settings.clear();
}

// Both checks attach the whole hello reply as JSON to their failure message.
void ChargingSessionsTestBase::verifyExperienceLoaded(const QVariant &helloResponse)
{
    const QString json = toJsonText(helloResponse);
    const QVariantMap params = helloResponse.toMap().value(QStringLiteral("params")).toMap();
    QVERIFY2(params.contains(QStringLiteral("experiences")),
             qPrintable(QStringLiteral("No experience plugins loaded!\n%1").arg(json)));
    QVERIFY2(params.value(QStringLiteral("experiences")).toList().contains(expectedExperience),
             qPrintable(QStringLiteral("ZenqoEnergy %1 experience plugins not loaded!\n%2")
                                .arg(expectedExperience.value(QStringLiteral("version")).toString(), json)));
}
