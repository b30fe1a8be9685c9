#ifndef CHARGINGSESSIONSDBUSINTERFACECLIENT_H
#define CHARGINGSESSIONSDBUSINTERFACECLIENT_H

#include <QDBusConnection>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

class QDBusInterface;
class QDBusPendingCallWatcher;

// Reads charging sessions from the charging sessions service of zenqod on the
// system bus, for any other process. It follows the service as it comes and
// goes; each getSessions() call ends in exactly one sessionsReceived() or
// errorOccurred().
class ChargingSessionsDBusInterfaceClient : public QObject
{
    Q_OBJECT
public:
    explicit ChargingSessionsDBusInterfaceClient(QObject *parent = nullptr);

    // The sessions of the last call that succeeded.
    QList<QVariantMap> sessions() const;

signals:
    void sessionsReceived(const QList<QVariantMap> &sessions);
    void errorOccurred(const QString &message);

public slots:
    // The arguments are those of the service's GetSessions, passed on as they are.
    void getSessions(const QStringList &carThingIds = QStringList(), qint64 startTimestamp = 0,
                     qint64 endTimestamp = 0, const QString &authorizedUsername = QString(),
                     const QString &triggerUsername = QString(), const QString &authorizedTagHash = QString());

private slots:
    void onCallFinished(QDBusPendingCallWatcher *watcher);
    void onServiceRegistered(const QString &serviceName);
    void onServiceUnregistered(const QString &serviceName);

private:
    bool ensureInterface();
    static bool readSessions(const QVariantList &elements, QList<QVariantMap> *sessions);
    static bool readSession(const QVariant &element, QVariantMap *session);

    QDBusConnection m_connection;
    QDBusInterface *m_interface = nullptr;
    QList<QVariantMap> m_sessions;
};

#endif // CHARGINGSESSIONSDBUSINTERFACECLIENT_H
