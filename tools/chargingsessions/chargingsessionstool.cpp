#include "chargingsessionstool.h"

#include "sessionexporter.h"
#include "sessionfetcher.h"
#include "sessionjsonformatter.h"
#include "sessionmapconverter.h"
#include "sessionsummary.h"
#include "sessiontableformatter.h"
#include "summaryformatter.h"
#include "terminalwidth.h"
#include "toolcommandline.h"
#include "toolexitcode.h"

#include <QFileDevice>
#include <QIODevice>

ChargingSessionsTool::ChargingSessionsTool(QIODevice *output, QIODevice *errorOutput)
    : m_output(output),
      m_errorOutput(errorOutput)
{
}

int ChargingSessionsTool::run(const QStringList &arguments)
{
    const ToolRequest request = ToolCommandLine::parse(arguments);
    if (!request.usageError.isEmpty())
        return fail(ToolExitCodeUsageError, request.usageError);
    if (!request.helpText.isEmpty())
        return print(request.helpText.toUtf8());
    return runRequest(request);
}

int ChargingSessionsTool::runRequest(const ToolRequest &request)
{
    SessionFetcher fetcher;
    if (!fetcher.fetch(request.query))
        return fail(ToolExitCodeRuntimeError, fetcher.errorString());

    switch (request.command) {
    case ToolRequest::CommandList:
        return list(request, fetcher.sessions());
    case ToolRequest::CommandSummary:
        return summary(fetcher.sessions());
    case ToolRequest::CommandExport:
        return exportCsv(request, fetcher.sessions());
    case ToolRequest::CommandNone:
        break;
    }
    return fail(ToolExitCodeUsageError, QStringLiteral("No command given."));
}

int ChargingSessionsTool::list(const ToolRequest &request, const QList<QVariantMap> &sessions)
{
    if (request.json)
        return print(SessionJsonFormatter::format(sessions));
    return print(SessionTableFormatter::format(sessions).toUtf8());
}

int ChargingSessionsTool::summary(const QList<QVariantMap> &sessions)
{
    return print(SummaryFormatter::format(SessionSummary(sessions), TerminalWidth::detect()).toUtf8());
}

int ChargingSessionsTool::exportCsv(const ToolRequest &request, const QList<QVariantMap> &sessions)
{
    const QList<Session> converted = SessionMapConverter::toSessions(sessions);
    QString error;
    if (request.exportPath == QLatin1String("-")) {
        if (!SessionExporter::exportToDevice(m_output, converted, &error))
            return fail(ToolExitCodeRuntimeError, QStringLiteral("Cannot write to standard output: %1").arg(error));
        return ToolExitCodeSuccess;
    }
    if (!SessionExporter::exportToFile(request.exportPath, request.force, converted, &error))
        return fail(ToolExitCodeRuntimeError, error);
    return ToolExitCodeSuccess;
}

int ChargingSessionsTool::print(const QByteArray &text)
{
    // A buffering device may take the bytes and fail only when it passes them on.
    QFileDevice *file = qobject_cast<QFileDevice *>(m_output);
    if (m_output->write(text) != text.size() || (file && !file->flush()))
        return fail(ToolExitCodeRuntimeError,
                    QStringLiteral("Cannot write to standard output: %1").arg(m_output->errorString()));
    return ToolExitCodeSuccess;
}

int ChargingSessionsTool::fail(int exitCode, const QString &message)
{
    m_errorOutput->write(QStringLiteral("chargingsessions: %1\n").arg(message).toUtf8());
    return exitCode;
}
