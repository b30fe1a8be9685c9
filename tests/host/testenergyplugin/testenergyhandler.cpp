/*
 * Implements the TestEnergy namespace. The constructor registers the TestMode enum, four methods
 * and the Pinged notification. Each invokable method of the same name raises m_callCount before it
 * builds its reply. Ping emits Pinged and answers at once with the number of configured things,
 * and Check answers with an empty map. FinishLater and NeverFinish return async replies: a timer
 * finishes the first, and nothing finishes the second, so only the server's reply timeout ends it.
 */
#include "testenergyhandler.h"
#include "thingmanager.h"

#include <QTimer>

TestEnergyHandler::TestEnergyHandler(ThingManager *thingManager, QObject *parent)
    : JsonHandler(parent)
    , m_thingManager(thingManager)
{
    // Registers TestMode so the "mode" param's enumRef<TestMode>() names a type the schema knows.
    registerEnum<TestMode>();
    const QString string = basicTypeToString(String);
    registerMethod("Ping", "Answers with the text and the number of things.", { { "text", string } },
                   { { "text", string }, { "thingCount", basicTypeToString(Int) } }, Types::PermissionScopeNone);
    // Names with the "o:" prefix are optional params; the server checks the rest as required
    // before Check runs.
    registerMethod("Check", "Takes one of each kind of param.",
                   { { "text", string }, { "count", basicTypeToString(Uint) }, { "mode", enumRef<TestMode>() },
                     { "o:ids", QVariantList { basicTypeToString(Uuid) } }, { "o:day", basicTypeToString(Date) },
                     { "o:at", basicTypeToString(Time) }, { "o:factor", basicTypeToString(Double) },
                     { "o:enabled", basicTypeToString(Bool) }, { "o:tags", QStringList { string } } },
                   {}, Types::PermissionScopeAdmin);
    registerMethod("FinishLater", "Answers after the given delay.", { { "delay", basicTypeToString(Uint) } },
                   { { "done", basicTypeToString(Bool) } }, Types::PermissionScopeAdmin);
    registerMethod("NeverFinish", "Never answers.", {}, {}, Types::PermissionScopeAdmin);
    registerNotification("Pinged", "Emitted on every Ping.", { { "text", string } });
}

QString TestEnergyHandler::name() const
{
    return QStringLiteral("TestEnergy");
}

int TestEnergyHandler::callCount() const
{
    return m_callCount;
}

JsonReply *TestEnergyHandler::Ping(const QVariantMap &params)
{
    ++m_callCount;
    const QString text = params.value("text").toString();
    emit Pinged({ { "text", text } });
    return createReply({ { "text", text }, { "thingCount", m_thingManager->configuredThings().count() } });
}

JsonReply *TestEnergyHandler::Check(const QVariantMap &params)
{
    Q_UNUSED(params)
    ++m_callCount;
    return createReply({});
}

JsonReply *TestEnergyHandler::FinishLater(const QVariantMap &params)
{
    ++m_callCount;
    JsonReply *reply = createAsyncReply("FinishLater");
    // The reply is the timer's context object, so the lambda never runs if the reply is deleted
    // first. A delay of 0 still finishes on a later pass of the event loop.
    QTimer::singleShot(params.value("delay").toInt(), reply, [reply] {
        reply->setData({ { "done", true } });
        emit reply->finished();
    });
    return reply;
}

JsonReply *TestEnergyHandler::NeverFinish(const QVariantMap &params)
{
    Q_UNUSED(params)
    ++m_callCount;
    return createAsyncReply("NeverFinish");
}
