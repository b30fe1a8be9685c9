/*
 * Holds the state of one handler reply: its data, an optional error set by the host, and finished
 * and timed-out flags. finished() sets the finished flag and stops the single-shot wait timer; an
 * expiry emits timedOut() only while the reply is still unfinished.
 */
#include "jsonreply.h"
#include "jsonhandler.h"

// The handler becomes the Qt parent, so the reply is deleted with its handler at the latest.
JsonReply::JsonReply(Type type, JsonHandler *handler, const QString &method, const QVariantMap &data)
    : QObject(handler)
    , m_type(type)
    , m_handler(handler)
    , m_method(method)
    , m_data(data)
{
    m_waitTimer.setSingleShot(true);
    connect(&m_waitTimer, &QTimer::timeout, this, &JsonReply::onWaitExpired);
    // Connected first, so every later receiver of finished() already sees
    // the reply as finished.
    connect(this, &JsonReply::finished, this, &JsonReply::onFinished);
}

JsonReply::Type JsonReply::type() const
{
    return m_type;
}

JsonHandler *JsonReply::handler() const
{
    return m_handler;
}

QString JsonReply::method() const
{
    return m_method;
}

QVariantMap JsonReply::data() const
{
    return m_data;
}

void JsonReply::setData(const QVariantMap &data)
{
    m_data = data;
}

bool JsonReply::isError() const
{
    return m_error;
}

QString JsonReply::errorText() const
{
    return m_errorText;
}

void JsonReply::setError(const QString &errorText)
{
    m_error = true;
    m_errorText = errorText;
}

void JsonReply::startWait(int timeoutMs)
{
    // A finished reply has nothing left to wait for, so no timer is started.
    if (m_finished)
        return;
    m_waitTimer.start(timeoutMs);
}

bool JsonReply::isFinished() const
{
    return m_finished;
}

bool JsonReply::hasTimedOut() const
{
    return m_timedOut;
}

void JsonReply::onFinished()
{
    m_finished = true;
    m_waitTimer.stop();
}

void JsonReply::onWaitExpired()
{
    if (m_finished)
        return;
    m_timedOut = true;
    emit timedOut();
}
