#ifndef RPCCOMMAND_H
#define RPCCOMMAND_H

#include "rpcclient.h"
#include "rpccommandline.h"

#include <QObject>
#include <QTimer>

// Runs what the command line asked for over one connection: subscribe to the
// notification namespaces first (so notifications that the call causes are
// not missed), then call the method, print its reply, and keep printing
// notifications when asked to. Every wait is bounded by the timeout, except
// the wait for notifications, which ends with the process or the server.
class RpcCommand : public QObject
{
    Q_OBJECT
public:
    explicit RpcCommand(const RpcCommandLine::Options &options, QObject *parent = nullptr);

    void start();

signals:
    void finished(int exitCode);

private:
    void onConnected();
    void onReplyReceived(int id, const QJsonObject &reply);
    void onNotificationReceived(const QJsonObject &notification);
    void onFailed(const QString &error);
    void onTimeout();
    void callMethod();
    void printReply(const QJsonObject &params);
    void listen();
    void finish(int exitCode, const QString &error = QString());

    RpcCommandLine::Options m_options;
    RpcClient m_client;
    QTimer m_timer;
    QString m_waitingFor;
    int m_subscribeId = -1;
    int m_callId = -1;
    bool m_finished = false;
};

#endif // RPCCOMMAND_H
