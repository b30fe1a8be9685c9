#ifndef CHARGINGSESSIONSDBUSINTERFACE_H
#define CHARGINGSESSIONSDBUSINTERFACE_H

#include "typeutils.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantList>

#include <memory>

class ChargingSessionsDBusCall;
class ChargingSessionsDatabase;
class ChargingSessionsManager;

// The charging sessions service on the system bus: other local processes read
// the finished sessions of the store through GetSessions.
//
// The store is looked up through the manager on every call, so a manager or
// store that is missing is answered with an error, not a crash. The object
// registers itself on construction and gives the service name back when it
// goes.
class ChargingSessionsDBusInterface : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "io.zenqo.energy.chargingsessions")
public:
    explicit ChargingSessionsDBusInterface(ChargingSessionsManager *manager, QObject *parent = nullptr);
    ~ChargingSessionsDBusInterface() override;

public slots:
    // Finished sessions of the given cars (every car when the list is empty)
    // that overlap the range, first car first and each car's newest first.
    // A timestamp of 0 or less leaves its end of the range open; an empty
    // filter matches any session. A remote caller is answered later, by a
    // delayed reply.
    QVariantList GetSessions(const QStringList &carThingIds, qint64 startTimestamp = 0, qint64 endTimestamp = 0,
                             const QString &authorizedUsername = QString(), const QString &triggerUsername = QString(),
                             const QString &authorizedTagHash = QString());

private:
    void registerOnBus();
    bool registerServiceName();

    std::shared_ptr<ChargingSessionsDBusCall> acceptCall();
    ChargingSessionsDatabase *availableDatabase(ChargingSessionsDBusCall *call) const;
    static bool acceptsTimeRange(ChargingSessionsDBusCall *call, qint64 startTimestamp, qint64 endTimestamp);
    static bool parseCarIds(ChargingSessionsDBusCall *call, const QStringList &carThingIds, QList<ThingId> *carIds);
    static bool parseTimestamp(ChargingSessionsDBusCall *call, qint64 timestamp, QDateTime *dateTime);

    QPointer<ChargingSessionsManager> m_manager;
    QDBusConnection m_connection;
    bool m_registered = false;
};

#endif // CHARGINGSESSIONSDBUSINTERFACE_H
