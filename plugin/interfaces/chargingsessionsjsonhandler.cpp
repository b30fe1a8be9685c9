/*
 * Serves the charging sessions JSON-RPC namespace on top of ChargingSessionsManager. The
 * constructor registers the enum and object types first, then the methods and notifications whose
 * signatures refer to them, and then connects the manager's change signals to slots that emit the
 * matching notification. Each method unpacks its params, makes one manager call, and returns the
 * error enum by name under a single key, plus any packed result. The report-sending methods get a
 * ProcessReply that may still be running, so replyWhenFinished either answers at once or returns
 * an async reply that completes when the process finishes.
 */
#include "chargingsessionsjsonhandler.h"

#include "chargingsessionsconfiguration.h"
#include "chargingsessionslogging.h"
#include "processreply.h"
#include "reportprofile.h"

#include <QUuid>

namespace {

// Registration, the handlers and the notifications all use these constants, so a key in a
// registered signature is always the key the handler reads or writes.
const QString configurationKey = QStringLiteral("configuration");
const QString errorKey = QStringLiteral("chargingSessionsError");
const QString reportProfileKey = QStringLiteral("reportProfile");
const QString reportProfilesKey = QStringLiteral("reportProfiles");
const QString reportProfileIdKey = QStringLiteral("reportProfileId");
const QString carThingIdsKey = QStringLiteral("carThingIds");

// Marks a parameter or return value as one that may be absent, e.g. optional("carThingIds") gives
// "o:carThingIds".
QString optional(const QString &key)
{
    return QStringLiteral("o:") + key;
}

}

ChargingSessionsJsonHandler::ChargingSessionsJsonHandler(ChargingSessionsManager *manager, QObject *parent)
    : JsonHandler(parent)
    , m_manager(manager)
{
    qCDebug(dcChargingSessions) << "Creating charging sessions JSON RPC handler";
    // Types come first, because the method and notification signatures below refer to them through
    // enumRef and objectRef.
    registerTypes();
    registerMethods();
    registerNotifications();

    // Each manager change becomes exactly one notification.
    connect(m_manager, &ChargingSessionsManager::configurationChanged, this, &ChargingSessionsJsonHandler::onConfigurationChanged);
    connect(m_manager, &ChargingSessionsManager::reportProfileAdded, this, &ChargingSessionsJsonHandler::onReportProfileAdded);
    connect(m_manager, &ChargingSessionsManager::reportProfileChanged, this, &ChargingSessionsJsonHandler::onReportProfileChanged);
    connect(m_manager, &ChargingSessionsManager::reportProfileRemoved, this, &ChargingSessionsJsonHandler::onReportProfileRemoved);
}

QString ChargingSessionsJsonHandler::name() const
{
    return QStringLiteral("ChargingSessions");
}

void ChargingSessionsJsonHandler::registerTypes()
{
    registerEnum<ChargingSessionsManager::ChargingSessionsError>();
    registerEnum<ReportProfile::ReportPeriod>();
    registerEnum<ReportProfile::ReportSelectionType>();
    registerObject<ChargingSessionsConfiguration>();
    // The profile's list of thing ids must be known to the meta-type system
    // before its properties are read.
    ReportProfile::registerMetaTypes();
    registerObject<ReportProfile, ReportProfiles>();
}

void ChargingSessionsJsonHandler::registerMethods()
{
    const QString uuid = basicTypeToString(Uuid);
    const QString error = enumRef<ChargingSessionsManager::ChargingSessionsError>();
    const QString configuration = objectRef<ChargingSessionsConfiguration>();
    const QString reportProfile = objectRef<ReportProfile>();
    // errorReturn is the reply of every method that only reports success or failure.
    // profileReturns adds the stored profile as optional, because applyReportProfile includes it
    // only on success.
    const QVariantMap errorReturn { { errorKey, error } };
    const QVariantMap profileReturns { { errorKey, error }, { optional(reportProfileKey), reportProfile } };

    // The report sending and configuration methods use PermissionScopeNone; all the report profile
    // methods use PermissionScopeAdmin.
    registerMethod(QStringLiteral("SendReport"),
                   QStringLiteral("Generate a report of all charging sessions and send them to the configured email."),
                   { { optional(carThingIdsKey), QVariantList { uuid } } }, errorReturn, Types::PermissionScopeNone);
    registerMethod(QStringLiteral("GetConfiguration"), QStringLiteral("Get configuration for charging sessions."),
                   {}, { { configurationKey, configuration } }, Types::PermissionScopeNone);
    registerMethod(QStringLiteral("SetConfiguration"), QStringLiteral("Set configuration for charging sessions."),
                   { { configurationKey, configuration } }, errorReturn, Types::PermissionScopeNone);
    registerMethod(QStringLiteral("GetReportProfiles"), QStringLiteral("Get all charging session report profiles."),
                   {}, { { reportProfilesKey, objectRef<ReportProfiles>() } }, Types::PermissionScopeAdmin);
    registerMethod(QStringLiteral("AddReportProfile"),
                   QStringLiteral("Add a report profile. The server assigns reportProfileId and lastAutomaticSentTimestamp."),
                   { { reportProfileKey, reportProfile } }, profileReturns, Types::PermissionScopeAdmin);
    registerMethod(QStringLiteral("UpdateReportProfile"),
                   QStringLiteral("Update a report profile. Server-owned state is preserved."),
                   { { reportProfileKey, reportProfile } }, profileReturns, Types::PermissionScopeAdmin);
    registerMethod(QStringLiteral("RemoveReportProfile"), QStringLiteral("Remove a report profile."),
                   { { reportProfileIdKey, uuid } }, errorReturn, Types::PermissionScopeAdmin);
    registerMethod(QStringLiteral("SendReportProfile"),
                   QStringLiteral("Send an intermediate report for the current period without changing automatic scheduling state."),
                   { { reportProfileIdKey, uuid } }, errorReturn, Types::PermissionScopeAdmin);
}

void ChargingSessionsJsonHandler::registerNotifications()
{
    // The three profile notifications carry only the id; a client that needs the profile itself
    // asks GetReportProfiles.
    const QVariantMap profileIdParams { { reportProfileIdKey, basicTypeToString(Uuid) } };
    registerNotification(QStringLiteral("ConfigurationChanged"), QStringLiteral("Emitted whenever the configuration changes."),
                         { { configurationKey, objectRef<ChargingSessionsConfiguration>() } });
    registerNotification(QStringLiteral("ReportProfileAdded"), QStringLiteral("Emitted whenever a report profile is added."),
                         profileIdParams);
    registerNotification(QStringLiteral("ReportProfileChanged"),
                         QStringLiteral("Emitted whenever a report profile changes, including a successful automatic send."),
                         profileIdParams);
    registerNotification(QStringLiteral("ReportProfileRemoved"), QStringLiteral("Emitted whenever a report profile is removed."),
                         profileIdParams);
}

JsonReply *ChargingSessionsJsonHandler::SendReport(const QVariantMap &params)
{
    // An absent list gives no ids, which the manager treats as all configured cars. Each text is
    // parsed by QUuid::fromString, so a text that is not a uuid becomes a null id.
    QList<ThingId> carThingIds;
    const QStringList texts = params.value(carThingIdsKey).toStringList();
    for (const QString &text : texts)
        carThingIds.append(ThingId(QUuid::fromString(text)));
    return replyWhenFinished(QStringLiteral("SendReport"), m_manager->sendReport(carThingIds));
}

JsonReply *ChargingSessionsJsonHandler::GetConfiguration(const QVariantMap &params)
{
    Q_UNUSED(params)
    return createReply({ { configurationKey, pack(m_manager->configuration()) } });
}

JsonReply *ChargingSessionsJsonHandler::SetConfiguration(const QVariantMap &params)
{
    // The manager alone decides whether the unpacked configuration is accepted; its error is the
    // only field of the reply.
    const auto configuration = unpack<ChargingSessionsConfiguration>(params.value(configurationKey));
    return createReply(errorData(m_manager->setConfiguration(configuration)));
}

JsonReply *ChargingSessionsJsonHandler::GetReportProfiles(const QVariantMap &params)
{
    Q_UNUSED(params)
    return createReply({ { reportProfilesKey, pack(m_manager->reportProfiles()) } });
}

JsonReply *ChargingSessionsJsonHandler::AddReportProfile(const QVariantMap &params)
{
    return applyReportProfile(&ChargingSessionsManager::addReportProfile, params);
}

JsonReply *ChargingSessionsJsonHandler::UpdateReportProfile(const QVariantMap &params)
{
    return applyReportProfile(&ChargingSessionsManager::updateReportProfile, params);
}

JsonReply *ChargingSessionsJsonHandler::RemoveReportProfile(const QVariantMap &params)
{
    // A text that does not parse becomes a null uuid and is passed on as it is.
    const QUuid reportProfileId = QUuid::fromString(params.value(reportProfileIdKey).toString());
    return createReply(errorData(m_manager->removeReportProfile(reportProfileId)));
}

JsonReply *ChargingSessionsJsonHandler::SendReportProfile(const QVariantMap &params)
{
    const QUuid reportProfileId = QUuid::fromString(params.value(reportProfileIdKey).toString());
    return replyWhenFinished(QStringLiteral("SendReportProfile"), m_manager->sendReportProfile(reportProfileId));
}

// operation points at addReportProfile or updateReportProfile. Both take the client's profile and
// fill storedProfile with what the manager kept, for example the id the server assigned on add.
// Only on NoError is that stored profile packed into the reply.
JsonReply *ChargingSessionsJsonHandler::applyReportProfile(ProfileOperation operation, const QVariantMap &params)
{
    const auto reportProfile = unpack<ReportProfile>(params.value(reportProfileKey));
    ReportProfile storedProfile;
    const ChargingSessionsManager::ChargingSessionsError error = (m_manager->*operation)(reportProfile, &storedProfile);
    QVariantMap data = errorData(error);
    if (error == ChargingSessionsManager::ChargingSessionsErrorNoError)
        data.insert(reportProfileKey, pack(storedProfile));
    return createReply(data);
}

// Covers the three states of a manager's ProcessReply. No reply at all becomes an internal error.
// A reply that has already finished, such as an unknown profile id, is answered synchronously. A
// reply that is still running is wrapped in an async JsonReply.
JsonReply *ChargingSessionsJsonHandler::replyWhenFinished(const QString &method, ProcessReply *processReply)
{
    if (!processReply) {
        qCWarning(dcChargingSessions) << method << "got no process reply from the manager";
        return createReply(errorData(ChargingSessionsManager::ChargingSessionsErrorInternalError));
    }
    if (processReply->isFinished())
        return createReply(errorData(processReply->error()));

    JsonReply *jsonReply = createAsyncReply(method);
    // The process reply deletes itself after finished(): its error can only
    // be read while the signal is delivered.
    connect(processReply, &ProcessReply::finished, jsonReply, [jsonReply, processReply] {
        jsonReply->setData(errorData(processReply->error()));
        emit jsonReply->finished();
    });
    return jsonReply;
}

QVariantMap ChargingSessionsJsonHandler::errorData(ChargingSessionsManager::ChargingSessionsError error)
{
    // The error travels as the name enumValueName gives for it, not as a number.
    return { { errorKey, enumValueName(error) } };
}

void ChargingSessionsJsonHandler::onConfigurationChanged()
{
    // The configuration is read back from the manager when the notification is emitted; the signal
    // itself carries nothing.
    emit ConfigurationChanged({ { configurationKey, pack(m_manager->configuration()) } });
}

void ChargingSessionsJsonHandler::onReportProfileAdded(const ReportProfile &reportProfile)
{
    emit ReportProfileAdded({ { reportProfileIdKey, reportProfile.reportProfileId() } });
}

void ChargingSessionsJsonHandler::onReportProfileChanged(const ReportProfile &reportProfile)
{
    emit ReportProfileChanged({ { reportProfileIdKey, reportProfile.reportProfileId() } });
}

void ChargingSessionsJsonHandler::onReportProfileRemoved(const QUuid &reportProfileId)
{
    emit ReportProfileRemoved({ { reportProfileIdKey, reportProfileId } });
}
