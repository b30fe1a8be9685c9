/*
 * Tests ChargingSessionsConfiguration and how ChargingSessionsManager takes it: the value's debug
 * text and completeness, address validation with its single warning, announcement through
 * configurationChanged only on a real change, storage in ChargingSessionsSettings that a later
 * manager reads back, and a failed save. Managers come from TrackingTestHost on a private bus
 * started once in initTestCase(); init() resets the host before each test function. Each
 * setConfiguration check looks at the returned error, the signal count, the manager's value and
 * the stored settings together.
 */
#include "trackingtesthost.h"

#include <chargingsessionsconfiguration.h>
#include <chargingsessionsmanager.h>
#include <chargingsessionssettings.h>
#include <zenqosettings.h>

#include <QDir>
#include <QTest>

namespace {

ChargingSessionsConfiguration configuration(const QString &reporterEmail, const QStringList &recipientEmails)
{
    ChargingSessionsConfiguration configuration;
    configuration.setReporterName(QStringLiteral("Fleet office"));
    configuration.setReporterEmail(reporterEmail);
    configuration.setRecipientEmails(recipientEmails);
    return configuration;
}

}

// The plugin configuration: its value type, validation, and the settings file.
class TestChargingSessionsConfiguration : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void debugFormat();
    void isComplete_data();
    void isComplete();
    void setConfiguration_data();
    void setConfiguration();
    void sameConfigurationIsNotAnnounced();
    void configurationPersistsAcrossManagers();
    void unwritableSettingsFileKeepsConfiguration();

private:
    TrackingTestHost m_host;
};

void TestChargingSessionsConfiguration::initTestCase()
{
    QCoreApplication::setOrganizationName(QStringLiteral("zenqo-test"));
    QString error;
    QVERIFY2(m_host.startBus(&error), qPrintable(error));
}

void TestChargingSessionsConfiguration::init()
{
    // Runs before every test function, so each one starts from the host's reset state.
    m_host.reset();
}

void TestChargingSessionsConfiguration::debugFormat()
{
    QString text;
    // The temporary QDebug is destroyed at the end of this statement. The expected text quotes
    // each string and ends in the space that QDebug's default spacing adds.
    QDebug(&text) << configuration(QStringLiteral("fleet@example.com"), {"a@example.com", "b@example.com"});
    QCOMPARE(text, QStringLiteral("CharingSessionConfiguration(Reporter: \"Fleet office\" <\"fleet@example.com\">, "
                                  "QList(\"a@example.com\", \"b@example.com\")) "));
}

void TestChargingSessionsConfiguration::isComplete_data()
{
    QTest::addColumn<QString>("reporterName");
    QTest::addColumn<QString>("reporterEmail");
    QTest::addColumn<QStringList>("recipientEmails");
    QTest::addColumn<bool>("complete");

    // Each other row empties one of the three parts; any one missing makes the configuration
    // incomplete.
    QTest::newRow("everything set") << "Fleet" << "fleet@example.com" << QStringList{"a@example.com"} << true;
    QTest::newRow("no reporter name") << "" << "fleet@example.com" << QStringList{"a@example.com"} << false;
    QTest::newRow("no reporter email") << "Fleet" << "" << QStringList{"a@example.com"} << false;
    QTest::newRow("no recipients") << "Fleet" << "fleet@example.com" << QStringList() << false;
}

void TestChargingSessionsConfiguration::isComplete()
{
    QFETCH(QString, reporterName);
    QFETCH(QString, reporterEmail);
    QFETCH(QStringList, recipientEmails);
    QFETCH(bool, complete);

    ChargingSessionsConfiguration configuration;
    configuration.setReporterName(reporterName);
    configuration.setReporterEmail(reporterEmail);
    configuration.setRecipientEmails(recipientEmails);
    QCOMPARE(configuration.isComplete(), complete);
}

void TestChargingSessionsConfiguration::setConfiguration_data()
{
    QTest::addColumn<QString>("reporterEmail");
    QTest::addColumn<QStringList>("recipientEmails");
    QTest::addColumn<ChargingSessionsManager::ChargingSessionsError>("expectedError");
    QTest::addColumn<QString>("expectedWarning");

    const auto accepted = ChargingSessionsManager::ChargingSessionsErrorNoError;
    const auto invalid = ChargingSessionsManager::ChargingSessionsErrorInvalidEmail;
    const QString reporterWarning = QStringLiteral("The configuration contains an invalid reporter email address: ");
    const QString recipientWarning = QStringLiteral("The configuration contains an invalid recipient email address: ");

    // Accepted rows show that validation finds an address inside other text, ignores letter case
    // and allows long top-level domains. It also skips an empty reporter email or an empty
    // recipient list, since neither holds an address to check.
    QTest::newRow("valid") << "fleet@example.com" << QStringList{"a@example.com", "b@example.org"} << accepted << "";
    QTest::newRow("six-letter top-level domain in upper case") << "Fleet@Example.MUSEUM" << QStringList{"A@B.Museum"} << accepted << "";
    QTest::newRow("address inside other text") << "Fleet <fleet@example.com>" << QStringList{"a@example.com"} << accepted << "";
    QTest::newRow("no reporter email") << "" << QStringList{"a@example.com"} << accepted << "";
    QTest::newRow("no recipients") << "fleet@example.com" << QStringList() << accepted << "";
    QTest::newRow("reporter without at sign") << "fleet.example.com" << QStringList{"a@example.com"} << invalid
                                              << reporterWarning + "\"fleet.example.com\"";
    QTest::newRow("reporter without top-level domain") << "fleet@example" << QStringList{"a@example.com"} << invalid
                                                       << reporterWarning + "\"fleet@example\"";
    // A one-letter top-level domain is refused, as is none at all.
    QTest::newRow("one-letter top-level domain") << "fleet@example.c" << QStringList{"a@example.com"} << invalid
                                                 << reporterWarning + "\"fleet@example.c\"";
    // Only the first invalid recipient is named in the warning; "c" after it is never reported.
    QTest::newRow("second recipient invalid") << "fleet@example.com" << QStringList{"a@example.com", "b-at-example.com", "c"}
                                              << invalid << recipientWarning + "\"b-at-example.com\"";
    // An empty string inside the list is still an address to check, unlike an empty list.
    QTest::newRow("empty recipient") << "fleet@example.com" << QStringList{""} << invalid << recipientWarning + "\"\"";
    // Each value goes on as a field of the mail: a line break is never part of an address.
    QTest::newRow("recipient with a trailing line break") << "fleet@example.com" << QStringList{"a@example.com\n"} << invalid
                                                          << recipientWarning + "\"a@example.com\\n\"";
    QTest::newRow("reporter with a second line") << "fleet@example.com\r\nBcc: x@example.org" << QStringList{"a@example.com"}
                                                 << invalid << reporterWarning + "\"fleet@example.com\\r\\nBcc: x@example.org\"";
}

void TestChargingSessionsConfiguration::setConfiguration()
{
    QFETCH(QString, reporterEmail);
    QFETCH(QStringList, recipientEmails);
    QFETCH(ChargingSessionsManager::ChargingSessionsError, expectedError);
    QFETCH(QString, expectedWarning);

    ChargingSessionsManager *manager = m_host.createManager();
    // Counts configurationChanged emissions; a refused request must emit none.
    QSignalSpy changed(manager, &ChargingSessionsManager::configurationChanged);
    // ignoreMessage consumes the expected warning, so failOnWarning only catches a further one.
    if (!expectedWarning.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, qPrintable(expectedWarning));
    // Exactly one warning: checking stops at the first invalid address.
    QTest::failOnWarning(QRegularExpression(QStringLiteral("invalid .* email address")));

    const ChargingSessionsConfiguration requested = configuration(reporterEmail, recipientEmails);
    QCOMPARE(manager->setConfiguration(requested), expectedError);

    // Opened after the call, so it reads what setConfiguration stored.
    ChargingSessionsSettings settings;
    if (expectedError == ChargingSessionsManager::ChargingSessionsErrorNoError) {
        QCOMPARE(changed.count(), 1);
        QCOMPARE(manager->configuration(), requested);
        QCOMPARE(settings.value("reporterEmail").toString(), reporterEmail);
        QCOMPARE(settings.value("recipientEmails").toStringList(), recipientEmails);
    } else {
        QCOMPARE(changed.count(), 0);
        // A refused configuration leaves the manager at the default value and stores no key, not
        // even the valid reporter name.
        QCOMPARE(manager->configuration(), ChargingSessionsConfiguration());
        QVERIFY(!settings.contains("reporterName"));
    }
}

void TestChargingSessionsConfiguration::sameConfigurationIsNotAnnounced()
{
    ChargingSessionsManager *manager = m_host.createManager();
    QSignalSpy changed(manager, &ChargingSessionsManager::configurationChanged);
    const ChargingSessionsConfiguration requested = configuration(QStringLiteral("fleet@example.com"), {"a@example.com"});

    QCOMPARE(manager->setConfiguration(requested), ChargingSessionsManager::ChargingSessionsErrorNoError);
    // An equal configuration still returns NoError but emits nothing.
    QCOMPARE(manager->setConfiguration(requested), ChargingSessionsManager::ChargingSessionsErrorNoError);
    QCOMPARE(changed.count(), 1);

    // Recipients in another order are another configuration.
    QCOMPARE(manager->setConfiguration(configuration(QStringLiteral("fleet@example.com"), {"b@example.com", "a@example.com"})),
             ChargingSessionsManager::ChargingSessionsErrorNoError);
    QCOMPARE(changed.count(), 2);
}

void TestChargingSessionsConfiguration::configurationPersistsAcrossManagers()
{
    const ChargingSessionsConfiguration requested = configuration(QStringLiteral("fleet@example.com"),
                                                                  {"a@example.com", "b@example.com"});
    QCOMPARE(m_host.createManager()->setConfiguration(requested), ChargingSessionsManager::ChargingSessionsErrorNoError);

    // A manager created afterwards must read the stored configuration back when it is made.
    ChargingSessionsManager *restarted = m_host.createManager();
    QCOMPARE(restarted->configuration(), requested);
}

void TestChargingSessionsConfiguration::unwritableSettingsFileKeepsConfiguration()
{
    // A directory where the settings file belongs: no process, root included, can write it.
    QVERIFY(QDir().mkpath(ChargingSessionsSettings().fileName()));

    ChargingSessionsManager *manager = m_host.createManager();
    QSignalSpy changed(manager, &ChargingSessionsManager::configurationChanged);
    // The save failure is reported as a warning, which this marks as expected.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Could not save the configuration to")));

    // A failed save returns InternalError, emits nothing and leaves the manager's value unchanged,
    // so the new configuration is taken only once it is saved.
    QCOMPARE(manager->setConfiguration(configuration(QStringLiteral("fleet@example.com"), {"a@example.com"})),
             ChargingSessionsManager::ChargingSessionsErrorInternalError);
    QCOMPARE(changed.count(), 0);
    QCOMPARE(manager->configuration(), ChargingSessionsConfiguration());
}

QTEST_GUILESS_MAIN(TestChargingSessionsConfiguration)
#include "testchargingsessionsconfiguration.moc"
