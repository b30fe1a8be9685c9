/*
 * Drives the ChargingSessions JSON-RPC methods through the test base's injectAndWait and checks
 * both the replies and the notifications the server writes to the mock TCP server. Every call goes
 * through callChargingSessions, which prefixes the namespace, and sendReportProfile wraps a
 * profile map under "reportProfile". A QSignalSpy on outgoingData is created before a call, and
 * takeNotification reads the notification from it afterwards. reportProfileCrud is one ordered
 * scenario in which each step starts from the profile the server returned in the step before, so a
 * failure early on leaves later steps without valid input.
 */
#include "chargingsessionstests.h"

#include <mocktcpserver.h>
#include <testslogging.h>

#include <QDate>
#include <QDateTime>
#include <QTest>
#include <QTime>
#include <QUuid>

namespace {

// Milliseconds, as QSignalSpy::wait takes them; takeNotification waits this long only when the spy
// has recorded nothing yet.
const int notificationWait = 5000;

// Key inside each reply's params that holds the error enum name; verifyError and the
// setConfiguration rows compare its text against the names below.
const QString errorField = QStringLiteral("chargingSessionsError");
const QString noError = QStringLiteral("ChargingSessionsErrorNoError");
const QString invalidEmail = QStringLiteral("ChargingSessionsErrorInvalidEmail");
const QString invalidReportProfile = QStringLiteral("ChargingSessionsErrorInvalidReportProfile");
const QString reportProfileNotFound = QStringLiteral("ChargingSessionsErrorReportProfileNotFound");

const QString reporterName = QStringLiteral("Jenny Fischer");
const QString reporterEmail = QStringLiteral("jenny.fischer@example.com");
// Has no dot after the domain part, so the "Invalid reporter email" row expects invalidEmail for
// it.
const QString reporterEmailWithoutTopLevelDomain = QStringLiteral("jenny.fischer@example");
// Its top level domain has six letters, and both "New top level domain" rows expect it to pass as
// noError.
const QString sixLetterTopLevelDomainEmail = QStringLiteral("jenny@fischer.agency");
const QStringList recipientEmails { QStringLiteral("fleet@example.com"), QStringLiteral("accounting@example.org") };

// Server-owned timestamps in seconds since the epoch; reportProfileCrud sends client values for
// them and checks that the replies ignore those values.
const QString lastSent = QStringLiteral("lastAutomaticSentTimestamp");
const QString nextSend = QStringLiteral("nextAutomaticSendTimestamp");

// Returns the "params" map of a reply; a missing key yields an empty map, so later lookups give
// empty values rather than failing here.
QVariantMap paramsOf(const QVariant &response)
{
    return response.toMap().value(QStringLiteral("params")).toMap();
}

// A profile as a client writes it, without the members the server owns.
QVariantMap baseReportProfile()
{
    // ReportSelectionTypeAll is paired with an empty selectedThingIds; reportProfileCrud shows
    // that adding a thing to this selection type is rejected as invalidReportProfile.
    return { { QStringLiteral("name"), QStringLiteral("Monthly fleet report") },
             { QStringLiteral("enabled"), false },
             { QStringLiteral("reporterName"), QStringLiteral("Fleet") },
             { QStringLiteral("recipientEmails"), QStringList { QStringLiteral("fleet@example.com") } },
             { QStringLiteral("selectionType"), QStringLiteral("ReportSelectionTypeAll") },
             { QStringLiteral("selectedThingIds"), QVariantList() },
             { QStringLiteral("reportPeriod"), QStringLiteral("ReportPeriodMonthly") },
             { QStringLiteral("customDayCount"), 1 },
             { QStringLiteral("customAnchorDate"), QStringLiteral("2026-01-01") },
             { QStringLiteral("sendTime"), QStringLiteral("08:30") } };
}

// What a profile that was never sent and is not scheduled looks like.
bool hasUnsetTimestamps(const QVariantMap &reportProfile)
{
    // Checks that both keys are present and not only that they are zero, because toUInt on a
    // missing key also returns 0 and would let a dropped member pass.
    return reportProfile.contains(lastSent) && reportProfile.contains(nextSend)
            && reportProfile.value(lastSent).toUInt() == 0 && reportProfile.value(nextSend).toUInt() == 0;
}

QString freshUuid()
{
    // Random id that no stored profile holds; it is used to reach the not-found path and as a
    // thing id.
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

}

ChargingSessionsTests::ChargingSessionsTests(QObject *parent)
    : ChargingSessionsTestBase(parent)
{
}

void ChargingSessionsTests::getConfiguration()
{
    // GetConfiguration takes no params, so the default empty map from callChargingSessions is
    // sent.
    const QVariant response = callChargingSessions(QStringLiteral("GetConfiguration"));
    qCDebug(dcTests) << qUtf8Printable(toJsonText(response));

    // Only the presence of the keys is checked, because their values are whatever the server holds
    // at this point.
    QCOMPARE(response.toMap().value(QStringLiteral("status")).toString(), QStringLiteral("success"));
    const QVariantMap params = paramsOf(response);
    QVERIFY(params.contains(QStringLiteral("configuration")));
    const QVariantMap configuration = params.value(QStringLiteral("configuration")).toMap();
    QVERIFY(configuration.contains(QStringLiteral("reporterName")));
    QVERIFY(configuration.contains(QStringLiteral("reporterEmail")));
    QVERIFY(configuration.contains(QStringLiteral("recipientEmails")));
}

void ChargingSessionsTests::setConfiguration_data()
{
    QTest::addColumn<QString>("reporterName");
    QTest::addColumn<QString>("reporterEmail");
    QTest::addColumn<QStringList>("recipientEmails");
    QTest::addColumn<QString>("expectedError");

    // Rows run in order against the same server, so each successful row overwrites the
    // configuration that the next row later reads back.
    QTest::newRow("Default") << reporterName << reporterEmail << recipientEmails << noError;
    // A recipient without an '@' makes the whole call fail, even though the reporter address is
    // valid.
    QTest::newRow("Invalid email recipient") << reporterName << reporterEmail
                                             << QStringList { QStringLiteral("accounting.example.org") } << invalidEmail;
    QTest::newRow("Invalid reporter email") << reporterName << reporterEmailWithoutTopLevelDomain << recipientEmails
                                            << invalidEmail;
    QTest::newRow("New top level domain") << reporterName << reporterEmail
                                          << QStringList { sixLetterTopLevelDomainEmail } << noError;
    QTest::newRow("New top level domain") << reporterName << sixLetterTopLevelDomainEmail
                                          << QStringList { sixLetterTopLevelDomainEmail } << noError;
}

void ChargingSessionsTests::setConfiguration()
{
    QFETCH(QString, reporterName);
    QFETCH(QString, reporterEmail);
    QFETCH(QStringList, recipientEmails);
    QFETCH(QString, expectedError);

    // The spy is created before the call, so a notification written while injectAndWait runs is
    // already recorded.
    QSignalSpy outgoingSpy(m_mockTcpServer, &zenqoserver::MockTcpServer::outgoingData);
    const QVariantMap configuration { { QStringLiteral("reporterName"), reporterName },
                                      { QStringLiteral("reporterEmail"), reporterEmail },
                                      { QStringLiteral("recipientEmails"), recipientEmails } };
    const QVariant response = callChargingSessions(QStringLiteral("SetConfiguration"),
                                                   { { QStringLiteral("configuration"), configuration } });
    QCOMPARE(paramsOf(response).value(errorField).toString(), expectedError);
    // A rejected call has no ConfigurationChanged notification to read and no new configuration to
    // compare.
    if (expectedError != noError)
        return;

    const QVariantMap notification = takeNotification(outgoingSpy, QStringLiteral("ChargingSessions.ConfigurationChanged"));
    QVERIFY(outgoingSpy.count() > 0);
    const QVariantMap notified = notification.value(QStringLiteral("params")).toMap().value(QStringLiteral("configuration")).toMap();
    QCOMPARE(notified.value(QStringLiteral("reporterName")).toString(), reporterName);
    QCOMPARE(notified.value(QStringLiteral("reporterEmail")).toString(), reporterEmail);
    QCOMPARE(notified.value(QStringLiteral("recipientEmails")).toStringList(), recipientEmails);

    // Reads the configuration back through GetConfiguration, so the check covers what the server
    // stored and not only what it echoed in the notification.
    const QVariantMap stored = paramsOf(callChargingSessions(QStringLiteral("GetConfiguration")))
                                       .value(QStringLiteral("configuration")).toMap();
    QCOMPARE(stored.value(QStringLiteral("reporterName")).toString(), reporterName);
    QCOMPARE(stored.value(QStringLiteral("reporterEmail")).toString(), reporterEmail);
    QCOMPARE(stored.value(QStringLiteral("recipientEmails")).toStringList(), recipientEmails);
}

void ChargingSessionsTests::reportProfileCrud()
{
    const QVariantMap base = baseReportProfile();
    // Makes sure the request holds none of the server-owned members, so any that appear in the
    // reply must come from the server.
    QVERIFY(!base.contains(QStringLiteral("reportProfileId")));
    QVERIFY(!base.contains(lastSent));
    QVERIFY(!base.contains(nextSend));

    // Added: the server assigns the identifier and owns both timestamps.
    QSignalSpy outgoingSpy(m_mockTcpServer, &zenqoserver::MockTcpServer::outgoingData);
    const QVariant added = sendReportProfile(QStringLiteral("AddReportProfile"), base);
    verifyError(added, errorField, noError);
    const QVariantMap canonical = paramsOf(added).value(QStringLiteral("reportProfile")).toMap();
    QVERIFY2(canonical.contains(QStringLiteral("reportProfileId")), qPrintable(toJsonText(added)));
    // The profile sends reporterName but no reporterEmail, and the reply must not add one.
    QVERIFY2(!canonical.contains(QStringLiteral("reporterEmail")), qPrintable(toJsonText(added)));
    const QString reportProfileId = canonical.value(QStringLiteral("reportProfileId")).toString();
    // QUuid::fromString returns a null uuid for text that does not parse, so this checks that the
    // assigned id is a real uuid.
    QVERIFY(!QUuid::fromString(reportProfileId).isNull());
    QVERIFY2(hasUnsetTimestamps(canonical), qPrintable(toJsonText(added)));

    const QVariantMap addedNotification = takeNotification(outgoingSpy, QStringLiteral("ChargingSessions.ReportProfileAdded"));
    const QVariantMap addedParams = addedNotification.value(QStringLiteral("params")).toMap();
    // The ids are compared as QUuid values rather than as text, so a difference in braces or
    // letter case does not fail the test.
    QCOMPARE(QUuid::fromString(addedParams.value(QStringLiteral("reportProfileId")).toString()), QUuid::fromString(reportProfileId));
    // The added notification carries only the id, not the profile itself.
    QVERIFY(!addedParams.contains(QStringLiteral("reportProfile")));

    // Renamed without the last send time: the server keeps its own.
    QVERIFY(!paramsOf(callChargingSessions(QStringLiteral("GetReportProfiles"))).value(QStringLiteral("reportProfiles")).toList().isEmpty());
    // Starts from the server's reply so that the id and nextSend are the server's own; only
    // lastSent is removed.
    QVariantMap working = canonical;
    working.insert(QStringLiteral("name"), QStringLiteral("Updated fleet report"));
    working.remove(lastSent);
    QVERIFY(working.contains(QStringLiteral("reportProfileId")));
    QVERIFY(!working.contains(lastSent));
    const QVariant renamed = sendReportProfile(QStringLiteral("UpdateReportProfile"), working);
    verifyError(renamed, errorField, noError);
    const QVariantMap renamedProfile = paramsOf(renamed).value(QStringLiteral("reportProfile")).toMap();
    QCOMPARE(renamedProfile.value(QStringLiteral("name")).toString(), QStringLiteral("Updated fleet report"));
    // Even without lastSent in the request, the reply still carries both timestamp keys at 0, so
    // the server supplies its own value instead of dropping the member.
    QVERIFY2(hasUnsetTimestamps(renamedProfile), qPrintable(toJsonText(renamed)));

    // A client-sent last send time is ignored.
    working = renamedProfile;
    // Any non-zero value works here; the reply must still read 0 because nothing was sent.
    working.insert(lastSent, 1234567890u);
    const QVariant backdated = sendReportProfile(QStringLiteral("UpdateReportProfile"), working);
    verifyError(backdated, errorField, noError);
    const QVariantMap backdatedProfile = paramsOf(backdated).value(QStringLiteral("reportProfile")).toMap();
    QVERIFY(backdatedProfile.contains(lastSent));
    QCOMPARE(backdatedProfile.value(lastSent).toUInt(), 0u);

    // Enabled: the next send is the server's, at the end of this month's period.
    working = backdatedProfile;
    working.insert(QStringLiteral("enabled"), true);
    working.insert(QStringLiteral("sendTime"), QStringLiteral("09:45"));
    // The client's nextSend is also sent here, and the assertions below require the server to
    // replace it with its own schedule.
    working.insert(nextSend, 1234567890u);
    const QVariant enabled = sendReportProfile(QStringLiteral("UpdateReportProfile"), working);
    verifyError(enabled, errorField, noError);
    const qint64 nextSendTimestamp = paramsOf(enabled).value(QStringLiteral("reportProfile")).toMap().value(nextSend).toLongLong();
    // The value must lie strictly in the future, which rules out the value the client sent.
    QVERIFY2(nextSendTimestamp > QDateTime::currentSecsSinceEpoch(), qPrintable(toJsonText(enabled)));
    // fromSecsSinceEpoch returns local time, so both the date and the time are compared in this
    // process's time zone.
    const QDateTime nextSendTime = QDateTime::fromSecsSinceEpoch(nextSendTimestamp);
    const QDate today = QDate::currentDate();
    // The monthly period is expected to send on the first day of the following month. For example,
    // on March 17 this gives March 1 plus one month, which is April 1. In December, addMonths
    // rolls over into January of the next year.
    QCOMPARE(nextSendTime.date(), QDate(today.year(), today.month(), 1).addMonths(1));
    QCOMPARE(nextSendTime.time(), QTime(9, 45));

    const QVariantList stored = paramsOf(callChargingSessions(QStringLiteral("GetReportProfiles")))
                                        .value(QStringLiteral("reportProfiles")).toList();
    QVERIFY(!stored.isEmpty());
    // The stored list must report the same nextSend that the update returned.
    QCOMPARE(stored.first().toMap().value(nextSend).toLongLong(), nextSendTimestamp);

    const QVariantMap removeParams { { QStringLiteral("reportProfileId"), reportProfileId } };
    // The first removal succeeds and the identical second call reports reportProfileNotFound.
    verifyError(callChargingSessions(QStringLiteral("RemoveReportProfile"), removeParams), errorField, noError);
    verifyError(callChargingSessions(QStringLiteral("RemoveReportProfile"), removeParams), errorField, reportProfileNotFound);

    // working still holds the id that was just removed; a fresh uuid makes the update target a
    // profile that never existed.
    working.insert(QStringLiteral("reportProfileId"), freshUuid());
    verifyError(sendReportProfile(QStringLiteral("UpdateReportProfile"), working), errorField, reportProfileNotFound);

    // A profile that reports every session names no things.
    working.insert(QStringLiteral("selectedThingIds"), QVariantList { freshUuid() });
    // selectionType is still ReportSelectionTypeAll from the base profile, so listing a single
    // thing is enough to make the profile invalid.
    verifyError(sendReportProfile(QStringLiteral("AddReportProfile"), working), errorField, invalidReportProfile);

    working.insert(QStringLiteral("selectedThingIds"), QVariantList());
    working.insert(QStringLiteral("reportPeriod"), QStringLiteral("ReportPeriodCustomDays"));
    working.insert(QStringLiteral("customDayCount"), 0);
    // With the thing list emptied again, the change that should be rejected is a zero
    // customDayCount under ReportPeriodCustomDays.
    verifyError(sendReportProfile(QStringLiteral("AddReportProfile"), working), errorField, invalidReportProfile);
}

QVariant ChargingSessionsTests::callChargingSessions(const QString &method, const QVariantMap &params)
{
    // Prefixing the namespace here lets the tests pass bare method names such as
    // "AddReportProfile".
    return injectAndWait(QStringLiteral("ChargingSessions.") + method, params);
}

QVariant ChargingSessionsTests::sendReportProfile(const QString &method, const QVariantMap &reportProfile)
{
    // AddReportProfile and UpdateReportProfile both take the profile under the same
    // "reportProfile" param.
    return callChargingSessions(method, { { QStringLiteral("reportProfile"), reportProfile } });
}

QVariantMap ChargingSessionsTests::takeNotification(QSignalSpy &outgoingSpy, const QString &notification)
{
    // Waits only when nothing is recorded yet, so a notification that has already arrived is
    // returned without delay.
    if (outgoingSpy.isEmpty())
        outgoingSpy.wait(notificationWait);
    return checkNotification(outgoingSpy, notification).toMap();
}
