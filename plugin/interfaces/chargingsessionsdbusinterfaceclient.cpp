/*
 * Client side of the sessions service. The constructor watches the service name and builds a
 * QDBusInterface proxy at once if the name is already owned. Later registrations rebuild the proxy
 * and an unregistration drops it. getSessions() calls asynchronously through the proxy, and
 * onCallFinished() turns the reply into session maps before storing and announcing them. Every
 * failure path emits errorOccurred() and leaves m_sessions as the last successful call set it.
 */
#include "chargingsessionsdbusinterfaceclient.h"

#include "chargingsessionsdbusnames.h"
#include "chargingsessionslogging.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>

ChargingSessionsDBusInterfaceClient::ChargingSessionsDBusInterfaceClient(QObject *parent)
    : QObject(parent),
      m_connection(QDBusConnection::systemBus())
{
    auto *serviceWatcher = new QDBusServiceWatcher(QLatin1String(ChargingSessionsDBusNames::serviceName), m_connection,
                                                   QDBusServiceWatcher::WatchForRegistration
                                                           | QDBusServiceWatcher::WatchForUnregistration,
                                                   this);
    connect(serviceWatcher, &QDBusServiceWatcher::serviceRegistered,
            this, &ChargingSessionsDBusInterfaceClient::onServiceRegistered);
    connect(serviceWatcher, &QDBusServiceWatcher::serviceUnregistered,
            this, &ChargingSessionsDBusInterfaceClient::onServiceUnregistered);

    const QDBusConnectionInterface *bus = m_connection.interface();
    // isServiceRegistered() is a blocking call to the bus daemon, made once here. After this, the
    // watcher's signals take over.
    if (bus && bus->isServiceRegistered(QLatin1String(ChargingSessionsDBusNames::serviceName)).value())
        ensureInterface();
}

QList<QVariantMap> ChargingSessionsDBusInterfaceClient::sessions() const
{
    return m_sessions;
}

void ChargingSessionsDBusInterfaceClient::getSessions(const QStringList &carThingIds, qint64 startTimestamp,
                                                      qint64 endTimestamp, const QString &authorizedUsername,
                                                      const QString &triggerUsername,
                                                      const QString &authorizedTagHash)
{
    // ensureInterface() also builds a missing proxy on demand, so a call can succeed even when the
    // registration signal has not yet been handled.
    if (!ensureInterface()) {
        const QString message = QStringLiteral("Charging sessions DBus interface is not available");
        qCWarning(dcChargingSessions()) << message;
        emit errorOccurred(message);
        return;
    }

    const QDBusPendingCall call = m_interface->asyncCall(QStringLiteral("GetSessions"), carThingIds, startTimestamp,
                                                         endTimestamp, authorizedUsername, triggerUsername,
                                                         authorizedTagHash);
    // The watcher is parented to this object and deleted in onCallFinished(). A call still pending
    // when the client goes is dropped with it.
    auto *watcher = new QDBusPendingCallWatcher(call, this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, &ChargingSessionsDBusInterfaceClient::onCallFinished);
}

void ChargingSessionsDBusInterfaceClient::onCallFinished(QDBusPendingCallWatcher *watcher)
{
    const QDBusPendingReply<QVariantList> reply = *watcher;
    // deleteLater() is used because the watcher is the sender of the signal being handled.
    watcher->deleteLater();
    if (reply.isError()) {
        qCWarning(dcChargingSessions()) << "GetSessions failed:" << reply.error().name() << reply.error().message();
        emit errorOccurred(reply.error().message());
        return;
    }

    // The maps are built in a local list, so a reply with one bad element does not replace the
    // sessions of the last good call.
    QList<QVariantMap> sessions;
    if (!readSessions(reply.value(), &sessions)) {
        const QString message = QStringLiteral("GetSessions answered with an element that is not a session map");
        qCWarning(dcChargingSessions()) << message;
        emit errorOccurred(message);
        return;
    }
    m_sessions = sessions;
    emit sessionsReceived(m_sessions);
}

void ChargingSessionsDBusInterfaceClient::onServiceRegistered(const QString &serviceName)
{
    Q_UNUSED(serviceName)
    ensureInterface();
}

void ChargingSessionsDBusInterfaceClient::onServiceUnregistered(const QString &serviceName)
{
    Q_UNUSED(serviceName)
    if (m_interface) {
        m_interface->deleteLater();
        // Clearing the pointer makes the next ensureInterface() build a fresh proxy instead of
        // using the one being deleted.
        m_interface = nullptr;
    }
}

bool ChargingSessionsDBusInterfaceClient::ensureInterface()
{
    // A proxy that has become invalid is discarded and rebuilt instead of being used.
    if (m_interface && m_interface->isValid())
        return true;

    delete m_interface;
    m_interface = nullptr;
    if (!m_connection.isConnected())
        return false;

    auto *interface = new QDBusInterface(QLatin1String(ChargingSessionsDBusNames::serviceName),
                                         QLatin1String(ChargingSessionsDBusNames::objectPath),
                                         QLatin1String(ChargingSessionsDBusNames::interfaceName), m_connection, this);
    // An invalid proxy is never kept: m_interface is either null or was valid when it was made.
    if (!interface->isValid()) {
        delete interface;
        return false;
    }
    m_interface = interface;
    return true;
}

bool ChargingSessionsDBusInterfaceClient::readSessions(const QVariantList &elements, QList<QVariantMap> *sessions)
{
    for (const QVariant &element : elements) {
        QVariantMap session;
        // The first element that is not a session rejects the whole reply, and the caller discards
        // the entries appended so far.
        if (!readSession(element, &session))
            return false;
        sessions->append(session);
    }
    return true;
}

// A map inside a variant arrives still marshalled: QtDBus cannot know the
// Qt type to unpack it into.
bool ChargingSessionsDBusInterfaceClient::readSession(const QVariant &element, QVariantMap *session)
{
    if (element.canConvert<QVariantMap>()) {
        *session = element.toMap();
        return true;
    }
    // Any element that is neither a plain map nor marshalled data, such as a string or a number,
    // is not a session.
    if (element.metaType() != QMetaType::fromType<QDBusArgument>())
        return false;

    const QDBusArgument argument = element.value<QDBusArgument>();
    // Only maps with string keys and variant values are accepted. Any other marshalled type, even
    // another map, is rejected before it is read.
    if (argument.currentSignature() != QLatin1String("a{sv}"))
        return false;
    argument.beginMap();
    while (!argument.atEnd()) {
        QString key;
        QVariant value;
        argument.beginMapEntry();
        argument >> key >> value;
        argument.endMapEntry();
        // insert() overwrites an existing key, so if a key repeats in the marshalled map, its last
        // value wins.
        session->insert(key, value);
    }
    argument.endMap();
    return true;
}
