#ifndef CHARGINGSESSIONSJSONHANDLER_H
#define CHARGINGSESSIONSJSONHANDLER_H

#include "chargingsessionsmanager.h"

#include <jsonhandler.h>

#include <QVariantMap>

class ProcessReply;

// The "ChargingSessions" namespace of the host's JSON-RPC API: a thin layer
// that turns each method into one manager call and each manager change into
// one notification. Every failure travels as a ChargingSessionsError key in
// the reply; the call itself never fails.
class ChargingSessionsJsonHandler : public JsonHandler
{
    Q_OBJECT
public:
    explicit ChargingSessionsJsonHandler(ChargingSessionsManager *manager, QObject *parent = nullptr);

    QString name() const override;

    Q_INVOKABLE JsonReply *SendReport(const QVariantMap &params);
    Q_INVOKABLE JsonReply *GetConfiguration(const QVariantMap &params);
    Q_INVOKABLE JsonReply *SetConfiguration(const QVariantMap &params);
    Q_INVOKABLE JsonReply *GetReportProfiles(const QVariantMap &params);
    Q_INVOKABLE JsonReply *AddReportProfile(const QVariantMap &params);
    Q_INVOKABLE JsonReply *UpdateReportProfile(const QVariantMap &params);
    Q_INVOKABLE JsonReply *RemoveReportProfile(const QVariantMap &params);
    Q_INVOKABLE JsonReply *SendReportProfile(const QVariantMap &params);

signals:
    void ConfigurationChanged(const QVariantMap &params);
    void ReportProfileAdded(const QVariantMap &params);
    void ReportProfileChanged(const QVariantMap &params);
    void ReportProfileRemoved(const QVariantMap &params);

private slots:
    void onConfigurationChanged();
    void onReportProfileAdded(const ReportProfile &reportProfile);
    void onReportProfileChanged(const ReportProfile &reportProfile);
    void onReportProfileRemoved(const QUuid &reportProfileId);

private:
    void registerTypes();
    void registerMethods();
    void registerNotifications();

    using ProfileOperation = ChargingSessionsManager::ChargingSessionsError (ChargingSessionsManager::*)(
            const ReportProfile &, ReportProfile *);
    JsonReply *applyReportProfile(ProfileOperation operation, const QVariantMap &params);
    JsonReply *replyWhenFinished(const QString &method, ProcessReply *processReply);

    static QVariantMap errorData(ChargingSessionsManager::ChargingSessionsError error);

    ChargingSessionsManager *m_manager;
};

#endif // CHARGINGSESSIONSJSONHANDLER_H
