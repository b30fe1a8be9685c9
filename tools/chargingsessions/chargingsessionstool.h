#ifndef CHARGINGSESSIONSTOOL_H
#define CHARGINGSESSIONSTOOL_H

#include "toolrequest.h"

#include <QByteArray>
#include <QList>
#include <QStringList>
#include <QVariantMap>

#include <functional>

class ChargingStatement;
class QIODevice;
class SessionFetcher;

// The chargingsessions command-line tool: reads the command line, asks the
// sessions service and prints the answer. Output goes to the two devices it
// is given; run() returns the exit code (see ToolExitCode).
class ChargingSessionsTool
{
public:
    ChargingSessionsTool(QIODevice *output, QIODevice *errorOutput);

    int run(const QStringList &arguments);

private:
    int runRequest(const ToolRequest &request);
    int list(const ToolRequest &request, const QList<QVariantMap> &sessions);
    int summary(const ToolRequest &request, const QList<QVariantMap> &sessions);
    int exportCsv(const ToolRequest &request, SessionFetcher *fetcher);
    int statement(const ToolRequest &request, const QList<QVariantMap> &sessions);
    int check(const ToolRequest &request, const QList<QVariantMap> &sessions);
    bool checkCarNames(const ToolRequest &request, const QList<QVariantMap> &selected, int *exitCode);
    bool writeStatementFiles(const ToolRequest &request, const ChargingStatement &statement);
    bool writeStatementFile(const QString &path, const std::function<bool(QIODevice *)> &write);
    int print(const QByteArray &text);
    int fail(int exitCode, const QString &message);
    void tell(const QString &message);

    QIODevice *m_output;
    QIODevice *m_errorOutput;
};

#endif // CHARGINGSESSIONSTOOL_H
