#ifndef RPCCOMMANDLINE_H
#define RPCCOMMANDLINE_H

#include <QJsonObject>
#include <QString>
#include <QStringList>

// What zenqo-rpc was asked to do, read from its arguments. Everything that
// can be checked without the server is checked here, so a typo in the params
// never reaches the server half-done.
class RpcCommandLine
{
public:
    // The port to use when --port is not given.
    static constexpr const char *portVariable = "ZENQO_RPC_PORT";

    struct Options
    {
        quint16 port = 2222;
        int timeout = 10000;
        QString method;
        QJsonObject params;
        QStringList notificationNamespaces;
        QString path;
        bool compact = false;
    };

    // False on a usage error; errorText() then says what is wrong. --help and
    // --version print and exit, as QCommandLineParser does.
    bool parse(const QStringList &arguments);

    Options options() const;
    QString errorText() const;

private:
    bool fail(const QString &error);

    Options m_options;
    QString m_errorText;
};

#endif // RPCCOMMANDLINE_H
