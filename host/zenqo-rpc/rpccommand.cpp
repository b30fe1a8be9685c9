/*
 * Carries out one zenqo-rpc invocation over an RpcClient as a small state machine. start()
 * connects. onConnected either subscribes to notification namespaces or calls the method right
 * away. onReplyReceived tells the subscribe reply from the call reply by the ids it stored, then
 * prints or moves on to listening. One single-shot timer bounds each wait, and m_waitingFor names
 * that wait for the timeout message. Every exit path goes through finish(), which emits finished
 * once, and later replies or notifications are then ignored.
 */
#include "rpccommand.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cstdio>

namespace {

// Writes the text and a newline to stdout or stderr.
void writeLine(std::FILE *stream, const QByteArray &text)
{
    std::fwrite(text.constData(), 1, size_t(text.size()), stream);
    std::fputc('\n', stream);
    // Whoever watches notifications wants each one as it arrives, not when a buffer fills.
    std::fflush(stream);
}

// A dot-separated path into a JSON value; array elements by index.
bool valueAtPath(const QJsonValue &root, const QString &path, QJsonValue *value)
{
    QJsonValue current = root;
    for (const QString &key : path.split(QLatin1Char('.'))) {
        if (current.isObject()) {
            const QJsonObject object = current.toObject();
            if (!object.contains(key))
                return false;
            current = object.value(key);
        } else if (current.isArray()) {
            bool ok = false;
            const int index = key.toInt(&ok);
            const QJsonArray array = current.toArray();
            // The index is checked against the array size before at() is called; "-1" and "5" on a
            // three-element array both fail here.
            if (!ok || index < 0 || index >= array.size())
                return false;
            current = array.at(index);
        } else {
            return false;
        }
    }
    *value = current;
    return true;
}

}

RpcCommand::RpcCommand(const RpcCommandLine::Options &options, QObject *parent)
    : QObject(parent)
    , m_options(options)
{
    // Single-shot, and restarted at the start of each wait, so the timeout applies to each step
    // separately rather than to the whole run.
    m_timer.setSingleShot(true);
    m_timer.setInterval(m_options.timeout);
    connect(&m_timer, &QTimer::timeout, this, &RpcCommand::onTimeout);
    connect(&m_client, &RpcClient::connected, this, &RpcCommand::onConnected);
    connect(&m_client, &RpcClient::replyReceived, this, &RpcCommand::onReplyReceived);
    connect(&m_client, &RpcClient::notificationReceived, this, &RpcCommand::onNotificationReceived);
    connect(&m_client, &RpcClient::failed, this, &RpcCommand::onFailed);
}

void RpcCommand::start()
{
    // Set before the timer starts, so a timeout during the connect names the connection.
    m_waitingFor = QStringLiteral("connection to zenqod at 127.0.0.1:%1").arg(m_options.port);
    m_timer.start();
    m_client.connectToServer(m_options.port);
}

void RpcCommand::onConnected()
{
    // Without namespaces there is nothing to subscribe to, and the method is called at once.
    if (m_options.notificationNamespaces.isEmpty()) {
        callMethod();
        return;
    }
    m_waitingFor = QStringLiteral("reply to JSONRPC.SetNotificationStatus");
    m_timer.start();
    // The id is stored so that onReplyReceived can tell this reply from the method's reply.
    m_subscribeId = m_client.call(QStringLiteral("JSONRPC.SetNotificationStatus"),
                                  { { QStringLiteral("namespaces"), QJsonArray::fromStringList(m_options.notificationNamespaces) } });
}

void RpcCommand::onReplyReceived(int id, const QJsonObject &reply)
{
    // After finish, the command ignores any reply that still arrives.
    if (m_finished)
        return;
    const bool success = reply.value(QStringLiteral("status")).toString() == QLatin1String("success");
    const QString error = reply.value(QStringLiteral("error")).toString();
    // Both ids start at -1 and the client hands out ids from 1, so an id that belongs to neither
    // request matches neither branch and is dropped.
    if (id == m_subscribeId) {
        if (!success)
            return finish(1, QStringLiteral("cannot receive notifications of %1: %2")
                          .arg(m_options.notificationNamespaces.join(QStringLiteral(", ")), error));
        // With --notifications alone there is no method, so the command goes straight to
        // listening; otherwise the call follows the subscription.
        if (m_options.method.isEmpty())
            listen();
        else
            callMethod();
    } else if (id == m_callId) {
        if (!success)
            return finish(1, QStringLiteral("%1 failed: %2").arg(m_options.method, error));
        printReply(reply.value(QStringLiteral("params")).toObject());
        // printReply may already have finished with an error when --get finds no value, and then
        // this must not finish again or start listening.
        if (m_finished)
            return;
        // Without namespaces the run ends with code 0. With them it keeps printing notifications
        // after the reply.
        if (m_options.notificationNamespaces.isEmpty())
            finish(0);
        else
            listen();
    }
}

void RpcCommand::onNotificationReceived(const QJsonObject &notification)
{
    // Each notification goes out as one compact JSON line on stdout. Notifications that arrive
    // before listen(), for example while the call is pending, are printed as well.
    if (!m_finished)
        writeLine(stdout, QJsonDocument(notification).toJson(QJsonDocument::Compact));
}

void RpcCommand::onFailed(const QString &error)
{
    finish(1, error);
}

void RpcCommand::onTimeout()
{
    // Example: with --timeout 500 and no answer to the subscription, the message reads "no reply
    // to JSONRPC.SetNotificationStatus within 500 ms".
    finish(1, QStringLiteral("no %1 within %2 ms").arg(m_waitingFor).arg(m_options.timeout));
}

void RpcCommand::callMethod()
{
    m_waitingFor = QStringLiteral("reply to %1").arg(m_options.method);
    m_timer.start();
    m_callId = m_client.call(m_options.method, m_options.params);
}

void RpcCommand::printReply(const QJsonObject &params)
{
    // Without --get, the whole params object is printed, indented unless --compact is given.
    // trimmed() drops the trailing newline of the indented form.
    if (m_options.path.isEmpty()) {
        const QByteArray text = QJsonDocument(params).toJson(m_options.compact ? QJsonDocument::Compact
                                                                               : QJsonDocument::Indented);
        writeLine(stdout, text.trimmed());
        return;
    }
    QJsonValue value;
    if (!valueAtPath(params, m_options.path, &value)) {
        finish(1, QStringLiteral("the reply to %1 has no \"%2\": %3").arg(m_options.method, m_options.path,
               QString::fromUtf8(QJsonDocument(params).toJson(QJsonDocument::Compact))));
        return;
    }
    // A string is printed without its JSON quotes, so `--get things.0.id` gives a bare value for
    // use in scripts.
    if (value.isString()) {
        writeLine(stdout, value.toString().toUtf8());
    } else {
        // QJsonDocument holds only objects and arrays; a scalar goes through a one-element array.
        const QByteArray array = QJsonDocument(QJsonArray { value }).toJson(QJsonDocument::Compact);
        // The compact array is "[42]" or "[{"a":1}]". Cutting its first and last byte leaves "42"
        // or "{"a":1}".
        writeLine(stdout, array.mid(1, array.size() - 2));
    }
}

void RpcCommand::listen()
{
    // Waiting for notifications has no end of its own, so the timeout is stopped. The hint goes to
    // stderr to keep stdout pure JSON lines.
    m_timer.stop();
    writeLine(stderr, QStringLiteral("zenqo-rpc: printing the notifications of %1; stop with Ctrl-C")
              .arg(m_options.notificationNamespaces.join(QStringLiteral(", "))).toUtf8());
}

void RpcCommand::finish(int exitCode, const QString &error)
{
    // onFailed, onTimeout and the reply handlers can all reach this; only the first call writes
    // its error and emits finished.
    if (m_finished)
        return;
    m_finished = true;
    m_timer.stop();
    if (!error.isEmpty())
        writeLine(stderr, QStringLiteral("zenqo-rpc: %1").arg(error).toUtf8());
    emit finished(exitCode);
}
