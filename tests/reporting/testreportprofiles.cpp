// Report profiles: validation, adding, updating and removing, the settings
// file they live in, and writes to it that fail.

#include "trackingtesthost.h"

#include <chargingsessionsmanager.h>
#include <chargingsessionssettings.h>
#include <reportprofile.h>
#include <scratchfilesystem.h>
#include <zenqosettings.h>

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

namespace {

using Error = ChargingSessionsManager::ChargingSessionsError;

// Fixed UUIDs serve as thing IDs in selections. They also serve as profile IDs that the manager
// never hands out: as a forged ID on add, and as an unknown ID on update and remove.
const QUuid carA = QUuid::fromString(QStringLiteral("{6c1d3b9e-4b1a-4a53-9a35-0a5d8f2c1e01}"));
const QUuid carB = QUuid::fromString(QStringLiteral("{6c1d3b9e-4b1a-4a53-9a35-0a5d8f2c1e02}"));

QDateTime local(const QString &text)
{
    return QDateTime::fromString(text, QStringLiteral("yyyy-MM-dd hh:mm"));
}

// Passes every check ("valid" expects no error). The other helpers and the validation rows each
// change one field of it, so a rejection points to exactly that field.
ReportProfile validProfile()
{
    ReportProfile profile;
    profile.setName(QStringLiteral("Company car"));
    profile.setEnabled(true);
    profile.setReporterName(QStringLiteral("Fleet office"));
    profile.setRecipientEmails({QStringLiteral("fleet@example.com"), QStringLiteral("tax@example.org")});
    profile.setReportPeriod(ReportProfile::ReportPeriodMonthly);
    profile.setSendTime(QTime(9, 45));
    return profile;
}

// Replaces both recipients with one, so that only the address under test decides the result.
ReportProfile withRecipient(const QString &recipient)
{
    ReportProfile profile = validProfile();
    profile.setRecipientEmails({recipient});
    return profile;
}

// Switches to custom days. Both the count and the anchor come from the caller, so either can be
// made invalid.
ReportProfile customDays(uint count, const QDate &anchor)
{
    ReportProfile profile = validProfile();
    profile.setReportPeriod(ReportProfile::ReportPeriodCustomDays);
    profile.setCustomDayCount(count);
    profile.setCustomAnchorDate(anchor);
    return profile;
}

ReportProfile selecting(ReportProfile::ReportSelectionType selectionType, const QList<ThingId> &thingIds)
{
    ReportProfile profile = validProfile();
    profile.setSelectionType(selectionType);
    profile.setSelectedThingIds(thingIds);
    return profile;
}

// Returns the file that ChargingSessionsSettings uses. The helpers below open it directly as an
// INI file, to plant data or read what the manager wrote.
QString settingsFile()
{
    return ChargingSessionsSettings().fileName();
}

// A profile group as an older version or an administrator may have written it.
void writePersistedProfile(const QString &group, const QString &sendTime = QStringLiteral("09:45"))
{
    // The settings directory may not exist yet. Without it, QSettings could not write the file.
    QDir().mkpath(ZenqoSettings::settingsPath());
    QSettings settings(settingsFile(), QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("reportProfiles"));
    settings.beginGroup(group);
    settings.setValue(QStringLiteral("name"), QStringLiteral("Old profile"));
    settings.setValue(QStringLiteral("enabled"), true);
    settings.setValue(QStringLiteral("reporterName"), QStringLiteral("Fleet office"));
    // reporterEmail is a key that loadSkipsBadGroups expects the next update to drop. No period is
    // written, and that test expects such a group to load as monthly.
    settings.setValue(QStringLiteral("reporterEmail"), QStringLiteral("fleet@example.com"));
    settings.setValue(QStringLiteral("recipientEmails"), QStringList {QStringLiteral("fleet@example.com")});
    // The settings object is destroyed at the end of this function and writes the group to disk
    // then, before any manager reads the file.
    settings.setValue(QStringLiteral("sendTime"), sendTime);
}

// Returns the group names under reportProfiles exactly as they are spelled in the file, braces and
// capitals included.
QStringList persistedGroups()
{
    QSettings settings(settingsFile(), QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("reportProfiles"));
    return settings.childGroups();
}

QVariant persistedValue(const QUuid &profileId, const QString &key)
{
    QSettings settings(settingsFile(), QSettings::IniFormat);
    // The key uses the ID without braces, so it finds only the canonical spelling of a group. A
    // missing key gives an invalid QVariant.
    return settings.value(QStringLiteral("reportProfiles/%1/%2").arg(profileId.toString(QUuid::WithoutBraces), key));
}

}

class TestReportProfiles : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void validation_data();
    void validation();
    void addAssignsServerFields();
    void updateKeepsServerFieldsAndSchedule();
    void removeTwice();
    void profilesSurviveRestart();
    void loadSkipsBadGroups();
    void misspelledGroupIsStoredCanonically_data();
    void misspelledGroupIsStoredCanonically();
    void unparsableSettingsFileIsRewritten();
    void unparsableUnwritableSettingsFileRefusesWrites();
    void failedWritesLeaveNothingBehind();

private:
    ChargingSessionsManager *createManager();
    void writeUnparsableSettingsFile();

    TrackingTestHost m_host;
    // The time the manager sees. Tests move it between calls to simulate days passing.
    QDateTime m_now;
};

void TestReportProfiles::initTestCase()
{
    QCoreApplication::setOrganizationName(QStringLiteral("zenqo-test"));
    QString error;
    // The bus is started once for all tests. If it fails to start, the test stops with the
    // reported error text.
    QVERIFY2(m_host.startBus(&error), qPrintable(error));
}

void TestReportProfiles::init()
{
    // Runs before every test. Each test expects to begin with no stored profiles (validation
    // compares the stored count with the number of added signals) and with the clock at 15 March,
    // 12:00.
    m_host.reset();
    m_now = local("2026-03-15 12:00");
}

ChargingSessionsManager *TestReportProfiles::createManager()
{
    // The lambda reads m_now each time it is called. Changing m_now therefore moves the clock of a
    // manager that already exists, which updateKeepsServerFieldsAndSchedule relies on.
    return m_host.createManager([this] { return m_now; });
}

// Each row changes validProfile in one way and names the error code that addReportProfile must
// return.
void TestReportProfiles::validation_data()
{
    QTest::addColumn<ReportProfile>("profile");
    QTest::addColumn<Error>("error");

    const Error ok = ChargingSessionsManager::ChargingSessionsErrorNoError;
    const Error invalid = ChargingSessionsManager::ChargingSessionsErrorInvalidReportProfile;
    const Error invalidThing = ChargingSessionsManager::ChargingSessionsErrorInvalidThingId;
    ReportProfile profile;

    QTest::newRow("valid") << validProfile() << ok;
    // Names made only of whitespace count as blank.
    profile = validProfile(); profile.setName(QStringLiteral(" \t "));
    QTest::newRow("blank name") << profile << invalid;
    profile = validProfile(); profile.setReporterName(QStringLiteral("  "));
    QTest::newRow("blank reporter name") << profile << invalid;
    profile = validProfile(); profile.setRecipientEmails({});
    QTest::newRow("no recipient") << profile << invalid;
    profile = validProfile(); profile.setSendTime(QTime());
    QTest::newRow("no send time") << profile << invalid;
    profile = validProfile(); profile.setReportPeriod(static_cast<ReportProfile::ReportPeriod>(4));
    QTest::newRow("period out of range") << profile << invalid;
    profile = validProfile(); profile.setReportPeriod(static_cast<ReportProfile::ReportPeriod>(-1));
    QTest::newRow("negative period") << profile << invalid;
    profile = validProfile(); profile.setSelectionType(static_cast<ReportProfile::ReportSelectionType>(3));
    QTest::newRow("selection out of range") << profile << invalid;

    // The top-level domain must be 2 to 62 letters long. Both limits are checked one step inside
    // and one step outside.
    QTest::newRow("recipient without top-level domain") << withRecipient(QStringLiteral("fleet@example")) << invalid;
    QTest::newRow("top-level domain of 1 letter") << withRecipient(QStringLiteral("fleet@example.c")) << invalid;
    QTest::newRow("top-level domain of 2 letters") << withRecipient(QStringLiteral("fleet@example.de")) << ok;
    QTest::newRow("top-level domain of 62 letters") << withRecipient(QStringLiteral("fleet@example.") + QString(62, 'x')) << ok;
    QTest::newRow("top-level domain of 63 letters") << withRecipient(QStringLiteral("fleet@example.") + QString(63, 'x')) << invalid;
    // Addresses are not trimmed: a space or line break anywhere makes them invalid. Capital
    // letters are accepted.
    QTest::newRow("recipient with leading space") << withRecipient(QStringLiteral(" fleet@example.com")) << invalid;
    QTest::newRow("recipient with trailing space") << withRecipient(QStringLiteral("fleet@example.com ")) << invalid;
    QTest::newRow("recipient in a sentence") << withRecipient(QStringLiteral("mail fleet@example.com")) << invalid;
    QTest::newRow("recipient with a trailing line break") << withRecipient(QStringLiteral("fleet@example.com\n")) << invalid;
    QTest::newRow("recipient in capitals") << withRecipient(QStringLiteral("FLEET@EXAMPLE.COM")) << ok;

    // The day count must lie between 1 and 365, and custom periods need an anchor.
    QTest::newRow("custom 0 days") << customDays(0, QDate(2026, 1, 1)) << invalid;
    QTest::newRow("custom 1 day") << customDays(1, QDate(2026, 1, 1)) << ok;
    QTest::newRow("custom 365 days") << customDays(365, QDate(2026, 1, 1)) << ok;
    QTest::newRow("custom 366 days") << customDays(366, QDate(2026, 1, 1)) << invalid;
    QTest::newRow("custom without anchor") << customDays(10, QDate()) << invalid;
    // The day count is checked only for custom periods. A weekly profile with a count of 0 still
    // passes.
    profile = validProfile(); profile.setReportPeriod(ReportProfile::ReportPeriodWeekly); profile.setCustomDayCount(0);
    QTest::newRow("weekly with 0 custom days") << profile << ok;

    // The "All" selection must list no things, while cars and chargers must list at least one.
    // Repeated or null IDs return the separate InvalidThingId code.
    QTest::newRow("all with things") << selecting(ReportProfile::ReportSelectionTypeAll, {carA}) << invalid;
    QTest::newRow("cars without things") << selecting(ReportProfile::ReportSelectionTypeCars, {}) << invalid;
    QTest::newRow("chargers without things") << selecting(ReportProfile::ReportSelectionTypeChargers, {}) << invalid;
    QTest::newRow("two cars") << selecting(ReportProfile::ReportSelectionTypeCars, {carA, carB}) << ok;
    QTest::newRow("repeated car") << selecting(ReportProfile::ReportSelectionTypeCars, {carA, carB, carA}) << invalidThing;
    QTest::newRow("null car") << selecting(ReportProfile::ReportSelectionTypeCars, {carA, QUuid()}) << invalidThing;
    // This profile breaks two rules, a repeated car and an empty name. InvalidReportProfile shows
    // that the name is checked before the things.
    profile = selecting(ReportProfile::ReportSelectionTypeCars, {carA, carA});
    profile.setName(QString());
    QTest::newRow("first broken rule decides") << profile << invalid;
}

// A rejected profile must not emit reportProfileAdded and must not be stored. An accepted one must
// emit exactly one signal and leave exactly one stored profile.
void TestReportProfiles::validation()
{
    QFETCH(ReportProfile, profile);
    QFETCH(Error, error);

    ChargingSessionsManager *manager = createManager();
    QSignalSpy added(manager, &ChargingSessionsManager::reportProfileAdded);
    QCOMPARE(manager->addReportProfile(profile), error);
    QCOMPARE(added.count(), error == ChargingSessionsManager::ChargingSessionsErrorNoError ? 1 : 0);
    QCOMPARE(manager->reportProfiles().count(), added.count());
}

// The ID, the last-sent time and the next send time in an add request are ignored and set by the
// manager. Adding the same request twice yields two profiles.
void TestReportProfiles::addAssignsServerFields()
{
    ChargingSessionsManager *manager = createManager();
    QSignalSpy added(manager, &ChargingSessionsManager::reportProfileAdded);

    ReportProfile forged = validProfile();
    forged.setReportProfileId(carA);
    forged.setLastAutomaticSentTimestamp(local("2026-03-01 09:45").toUTC());
    forged.setNextAutomaticSendTimestamp(local("2027-01-01 00:00"));

    ReportProfile first;
    ReportProfile second;
    QCOMPARE(manager->addReportProfile(forged, &first), ChargingSessionsManager::ChargingSessionsErrorNoError);
    QCOMPARE(manager->addReportProfile(forged, &second), ChargingSessionsManager::ChargingSessionsErrorNoError);

    QVERIFY(!first.reportProfileId().isNull());
    QVERIFY(first.reportProfileId() != carA);
    QVERIFY(first.reportProfileId() != second.reportProfileId());
    QVERIFY(!first.lastAutomaticSentTimestamp().isValid());
    // Added on 15 March: the March report goes out on 1 April at the send time.
    QCOMPARE(first.nextAutomaticSendTimestamp(), local("2026-04-01 09:45"));
    // The cursor is the start of the current period on 15 March. It is stored as a string with no
    // time zone.
    QCOMPARE(persistedValue(first.reportProfileId(), QStringLiteral("scheduleCursor")).toString(), QStringLiteral("2026-03-01T00:00:00"));

    QCOMPARE(added.count(), 2);
    QCOMPARE(added.at(0).at(0).value<ReportProfile>().reportProfileId(), first.reportProfileId());
    const ReportProfiles profiles = manager->reportProfiles();
    QCOMPARE(profiles.count(), 2);
    // reportProfiles lists profiles in the order they were added.
    QCOMPARE(profiles.at(0), first);
    QCOMPARE(profiles.at(1), second);
}

void TestReportProfiles::updateKeepsServerFieldsAndSchedule()
{
    ChargingSessionsManager *manager = createManager();
    ReportProfile stored;
    QCOMPARE(manager->addReportProfile(validProfile(), &stored), ChargingSessionsManager::ChargingSessionsErrorNoError);
    QSignalSpy changed(manager, &ChargingSessionsManager::reportProfileChanged);
    // The clock moves to 10 May before the update. April's period has ended as well, and the
    // manager notices because it reads m_now through the lambda.
    m_now = local("2026-05-10 12:00");
    ReportProfile updated;

    // The send time moves within the day: the cursor stays in March, so
    // March's report is overdue.
    ReportProfile request = stored;
    request.setSendTime(QTime(7, 0));
    // Both timestamps in the request are ignored: the last-sent time comes back invalid, and the
    // next send is recomputed.
    request.setLastAutomaticSentTimestamp(local("2026-05-01 07:00").toUTC());
    request.setNextAutomaticSendTimestamp(local("2030-01-01 00:00"));
    QCOMPARE(manager->updateReportProfile(request, &updated), ChargingSessionsManager::ChargingSessionsErrorNoError);
    QVERIFY(!updated.lastAutomaticSentTimestamp().isValid());
    // The cursor stays at 1 March, so the March report is overdue and is due now.
    QCOMPARE(updated.nextAutomaticSendTimestamp(), m_now);
    QCOMPARE(persistedValue(stored.reportProfileId(), QStringLiteral("scheduleCursor")).toString(), QStringLiteral("2026-03-01T00:00:00"));

    // A new period starts afresh with the current one.
    request.setReportPeriod(ReportProfile::ReportPeriodWeekly);
    QCOMPARE(manager->updateReportProfile(request, &updated), ChargingSessionsManager::ChargingSessionsErrorNoError);
    // 10 May 2026 is a Sunday. The current week runs from 4 to 11 May, so the first weekly send is
    // on Monday 11 May at 07:00.
    QCOMPARE(updated.nextAutomaticSendTimestamp(), local("2026-05-11 07:00"));

    // Disabled profiles have no next send; enabling one starts with the current period.
    request.setEnabled(false);
    QCOMPARE(manager->updateReportProfile(request, &updated), ChargingSessionsManager::ChargingSessionsErrorNoError);
    QVERIFY(!updated.nextAutomaticSendTimestamp().isValid());
    // 3 June 2026 is a Wednesday. Re-enabling starts from the week of 1 to 8 June, not from the
    // May cursor, so the next send is 8 June at 07:00.
    m_now = local("2026-06-03 12:00");
    request.setEnabled(true);
    QCOMPARE(manager->updateReportProfile(request, &updated), ChargingSessionsManager::ChargingSessionsErrorNoError);
    QCOMPARE(updated.nextAutomaticSendTimestamp(), local("2026-06-08 07:00"));
    // Four successful updates give four change signals.
    QCOMPARE(changed.count(), 4);

    ReportProfile invalid = request;
    invalid.setRecipientEmails({});
    // An invalid profile is refused even though its ID exists. A valid profile with an unknown ID
    // gives NotFound. Neither emits a signal or changes the stored profile.
    QCOMPARE(manager->updateReportProfile(invalid), ChargingSessionsManager::ChargingSessionsErrorInvalidReportProfile);
    ReportProfile unknown = request;
    unknown.setReportProfileId(carA);
    QCOMPARE(manager->updateReportProfile(unknown), ChargingSessionsManager::ChargingSessionsErrorReportProfileNotFound);
    QCOMPARE(changed.count(), 4);
    QCOMPARE(manager->reportProfiles().at(0), updated);
}

void TestReportProfiles::removeTwice()
{
    ChargingSessionsManager *manager = createManager();
    ReportProfile stored;
    QCOMPARE(manager->addReportProfile(validProfile(), &stored), ChargingSessionsManager::ChargingSessionsErrorNoError);
    QSignalSpy removed(manager, &ChargingSessionsManager::reportProfileRemoved);

    // An ID that was never handed out and a second removal of the same profile both give NotFound.
    // Only the real removal emits a signal, and it carries the removed ID.
    QCOMPARE(manager->removeReportProfile(carA), ChargingSessionsManager::ChargingSessionsErrorReportProfileNotFound);
    QCOMPARE(manager->removeReportProfile(stored.reportProfileId()), ChargingSessionsManager::ChargingSessionsErrorNoError);
    QCOMPARE(manager->removeReportProfile(stored.reportProfileId()), ChargingSessionsManager::ChargingSessionsErrorReportProfileNotFound);

    QCOMPARE(removed.count(), 1);
    QCOMPARE(removed.at(0).at(0).toUuid(), stored.reportProfileId());
    QVERIFY(manager->reportProfiles().isEmpty());
    // Removal also deletes the profile's keys from the settings file.
    QVERIFY(!persistedValue(stored.reportProfileId(), QStringLiteral("name")).isValid());
}

// A second manager reads the same file and must return every profile unchanged, including a
// disabled weekly one with a car selection.
void TestReportProfiles::profilesSurviveRestart()
{
    ChargingSessionsManager *manager = createManager();
    ReportProfile monthly;
    ReportProfile custom;
    ReportProfile cars = selecting(ReportProfile::ReportSelectionTypeCars, {carB, carA});
    cars.setEnabled(false);
    // The name contains a semicolon, which INI files can treat as the start of a comment. The name
    // must still come back whole.
    cars.setName(QStringLiteral("Pool cars; weekly"));
    cars.setReportPeriod(ReportProfile::ReportPeriodWeekly);
    QCOMPARE(manager->addReportProfile(validProfile(), &monthly), ChargingSessionsManager::ChargingSessionsErrorNoError);
    // 29 - 1 makes the anchor 28 February 2026.
    QCOMPARE(manager->addReportProfile(customDays(14, QDate(2026, 2, 29 - 1)), &custom), ChargingSessionsManager::ChargingSessionsErrorNoError);
    QCOMPARE(manager->addReportProfile(cars), ChargingSessionsManager::ChargingSessionsErrorNoError);
    const ReportProfiles before = manager->reportProfiles();

    ChargingSessionsManager *restarted = createManager();
    ReportProfiles after = restarted->reportProfiles();
    QCOMPARE(after.count(), before.count());
    for (const ReportProfile &profile : before) {
        // Profiles are matched by ID, so the test does not depend on the order they load in.
        const auto match = std::find_if(after.cbegin(), after.cend(), [&profile](const ReportProfile &candidate) {
            return candidate.reportProfileId() == profile.reportProfileId();
        });
        QVERIFY(match != after.cend());
        QCOMPARE(*match, profile);
    }
}

void TestReportProfiles::loadSkipsBadGroups()
{
    // Three groups are planted: a valid ID, an ID whose send time "9.45" does not parse, and a
    // name that is not a UUID. Only the first is expected to load.
    const QString validId = QStringLiteral("0f6d7a36-3f29-4a8c-9a0e-6d7a2e1c9b01");
    const QString invalidId = QStringLiteral("0f6d7a36-3f29-4a8c-9a0e-6d7a2e1c9b02");
    for (const QString &group : {validId, invalidId, QStringLiteral("not-a-uuid")})
        writePersistedProfile(group, group == invalidId ? QStringLiteral("9.45") : QStringLiteral("09:45"));

    // The warning must be registered before the manager loads the file. QTest fails if a
    // registered message is never printed.
    QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("Ignoring invalid persisted report profile \"%1\"").arg(invalidId)));
    ChargingSessionsManager *manager = createManager();
    ReportProfiles profiles = manager->reportProfiles();
    QCOMPARE(profiles.count(), 1);
    QCOMPARE(profiles.at(0).reportProfileId(), QUuid::fromString(validId));
    QCOMPARE(profiles.at(0).reportPeriod(), ReportProfile::ReportPeriodMonthly);
    // No cursor is stored, so the schedule starts from the current period on 15 March. The next
    // send is therefore 1 April at 09:45.
    QCOMPARE(profiles.at(0).nextAutomaticSendTimestamp(), local("2026-04-01 09:45"));

    // Loading writes nothing; the next write of the profile drops the old key.
    QCOMPARE(persistedValue(QUuid::fromString(validId), QStringLiteral("reporterEmail")).toString(), QStringLiteral("fleet@example.com"));
    QCOMPARE(manager->updateReportProfile(profiles.at(0)), ChargingSessionsManager::ChargingSessionsErrorNoError);
    QVERIFY(!persistedValue(QUuid::fromString(validId), QStringLiteral("reporterEmail")).isValid());
    // The rejected group is left in the file exactly as it was.
    QCOMPARE(persistedValue(QUuid::fromString(invalidId), QStringLiteral("sendTime")).toString(), QStringLiteral("9.45"));
}

void TestReportProfiles::misspelledGroupIsStoredCanonically_data()
{
    QTest::addColumn<QStringList>("groups");

    const QString id = QStringLiteral("0f6d7a36-3f29-4a8c-9a0e-6d7a2e1c9b0a");
    // QUuid::fromString accepts IDs with braces and in capitals, so each of these spellings names
    // the same profile.
    QTest::newRow("braces") << QStringList {QLatin1Char('{') + id + QLatin1Char('}')};
    QTest::newRow("capitals") << QStringList {id.toUpper()};
    QTest::newRow("beside the canonical group") << QStringList {id, id.toUpper()};
}

// Written back only under the canonical name, a group spelled otherwise would
// come back after the next restart: as a second copy, or after being removed.
void TestReportProfiles::misspelledGroupIsStoredCanonically()
{
    QFETCH(QStringList, groups);
    const QUuid id = QUuid::fromString(groups.constFirst());
    for (const QString &group : qAsConst(groups))
        writePersistedProfile(group);

    ChargingSessionsManager *manager = createManager();
    QCOMPARE(manager->reportProfiles().count(), 1);
    QCOMPARE(manager->reportProfiles().at(0).reportProfileId(), id);
    // Loading rewrites groups spelled any other way under the canonical name. After loading, only
    // the lowercase ID without braces remains in the file.
    QCOMPARE(persistedGroups(), QStringList {id.toString(QUuid::WithoutBraces)});
    QCOMPARE(persistedValue(id, QStringLiteral("name")).toString(), QStringLiteral("Old profile"));

    manager = createManager();
    QCOMPARE(manager->reportProfiles().count(), 1);
    QCOMPARE(manager->removeReportProfile(id), ChargingSessionsManager::ChargingSessionsErrorNoError);
    // After removal and a restart, no group is left under any spelling.
    manager = createManager();
    QCOMPARE(manager->reportProfiles().count(), 0);
    QCOMPARE(persistedGroups(), QStringList());
}

void TestReportProfiles::writeUnparsableSettingsFile()
{
    QDir().mkpath(ZenqoSettings::settingsPath());
    QFile file(settingsFile());
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The section header is never closed, so the file cannot be parsed. The QFile is closed when
    // it goes out of scope at the end of the function.
    file.write("[reportProfiles\nname=broken\n");
}

void TestReportProfiles::unparsableSettingsFileIsRewritten()
{
    writeUnparsableSettingsFile();
    ChargingSessionsManager *manager = createManager();
    ReportProfile stored;
    // Adding still succeeds, because the broken file is overwritten. A restarted manager then
    // reads the profile back.
    QCOMPARE(manager->addReportProfile(validProfile(), &stored), ChargingSessionsManager::ChargingSessionsErrorNoError);
    QCOMPARE(persistedValue(stored.reportProfileId(), QStringLiteral("name")).toString(), stored.name());
    QCOMPARE(createManager()->reportProfiles().count(), 1);
}

void TestReportProfiles::unparsableUnwritableSettingsFileRefusesWrites()
{
    // The parse error comes first and must not hide the failed write.
    writeUnparsableSettingsFile();
    ScratchFileSystem readOnly;
    // If the settings directory cannot be made read-only here, the test is skipped instead of
    // failed.
    if (!readOnly.mountReadOnly(ZenqoSettings::settingsPath()))
        QSKIP(qPrintable(readOnly.errorString()));

    ChargingSessionsManager *manager = createManager();
    // The add returns InternalError and leaves no profile in memory.
    QCOMPARE(manager->addReportProfile(validProfile()), ChargingSessionsManager::ChargingSessionsErrorInternalError);
    QVERIFY(manager->reportProfiles().isEmpty());
}

// While the directory is read-only, adds, removals and configuration changes all return
// InternalError. They emit no signals and leave the in-memory list as it was.
void TestReportProfiles::failedWritesLeaveNothingBehind()
{
    ChargingSessionsManager *manager = createManager();
    ReportProfile kept;
    QCOMPARE(manager->addReportProfile(validProfile(), &kept), ChargingSessionsManager::ChargingSessionsErrorNoError);

    ScratchFileSystem readOnly;
    if (!readOnly.mountReadOnly(ZenqoSettings::settingsPath()))
        QSKIP(qPrintable(readOnly.errorString()));

    QSignalSpy added(manager, &ChargingSessionsManager::reportProfileAdded);
    QSignalSpy removed(manager, &ChargingSessionsManager::reportProfileRemoved);
    QSignalSpy configurationChanged(manager, &ChargingSessionsManager::configurationChanged);
    ReportProfile refused = validProfile();
    refused.setName(QStringLiteral("Refused"));
    ChargingSessionsConfiguration refusedConfiguration;
    refusedConfiguration.setReporterName(QStringLiteral("Refused office"));
    QCOMPARE(manager->addReportProfile(refused), ChargingSessionsManager::ChargingSessionsErrorInternalError);
    QCOMPARE(manager->removeReportProfile(kept.reportProfileId()), ChargingSessionsManager::ChargingSessionsErrorInternalError);
    QCOMPARE(manager->setConfiguration(refusedConfiguration), ChargingSessionsManager::ChargingSessionsErrorInternalError);
    QCOMPARE(added.count() + removed.count() + configurationChanged.count(), 0);
    QCOMPARE(manager->reportProfiles().count(), 1);

    // Once the file can be written again, an unrelated write must not carry
    // the refused changes with it.
    QVERIFY2(readOnly.unmount(), qPrintable(readOnly.errorString()));
    ReportProfile later = validProfile();
    later.setName(QStringLiteral("Later"));
    QCOMPARE(manager->addReportProfile(later), ChargingSessionsManager::ChargingSessionsErrorNoError);

    // After a restart only the kept profile and "Later" exist, and the configuration is still the
    // default. None of the refused changes was stored alongside the later write.
    ChargingSessionsManager *restarted = createManager();
    QStringList names;
    const ReportProfiles profiles = restarted->reportProfiles();
    for (const ReportProfile &profile : profiles)
        names.append(profile.name());
    // The names are sorted so that the check does not depend on the order profiles load in.
    names.sort();
    QCOMPARE(names, QStringList({QStringLiteral("Company car"), QStringLiteral("Later")}));
    QCOMPARE(restarted->configuration(), ChargingSessionsConfiguration());
}

QTEST_GUILESS_MAIN(TestReportProfiles)
#include "testreportprofiles.moc"
