#include "chargingsessionstool.h"

#include "fetchprogress.h"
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
    // A table on a terminal shows itself once it is there; a file or a pipe
    // being written for long shows nothing by itself.
    const bool table = request.command != ToolRequest::CommandExport && !request.json;
    if (!table || !FetchProgress::isTerminal(m_output))
        fetcher.setProgressOutput(m_errorOutput);
    if (request.command == ToolRequest::CommandExport)
        return exportCsv(request, &fetcher);
    if (!fetcher.fetch(request.query))
        return fail(ToolExitCodeRuntimeError, fetcher.errorString());

    switch (request.command) {
    case ToolRequest::CommandList:
        return list(request, fetcher.sessions());
    case ToolRequest::CommandSummary:
        return summary(fetcher.sessions());
    case ToolRequest::CommandExport:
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

// Written as the sessions come, part by part: a store of any size exports in
// the memory of one part.
int ChargingSessionsTool::exportCsv(const ToolRequest &request, SessionFetcher *fetcher)
{
    const SessionExporter::Source source = [&](const SessionExporter::Writer &write) {
        return fetcher->fetchEach(request.query, [&write](const QList<QVariantMap> &sessions) {
            return write(SessionMapConverter::toSessions(sessions));
        });
    };
    QString error;
    if (request.exportPath == QLatin1String("-")) {
        if (SessionExporter::exportToDevice(m_output, source, &error))
            return ToolExitCodeSuccess;
        if (error.isEmpty())
            return fail(ToolExitCodeRuntimeError, fetcher->errorString());
        return fail(ToolExitCodeRuntimeError, QStringLiteral("Cannot write to standard output: %1").arg(error));
    }
    if (SessionExporter::exportToFile(request.exportPath, request.force, source, &error))
        return ToolExitCodeSuccess;
    return fail(ToolExitCodeRuntimeError, error.isEmpty() ? fetcher->errorString() : error);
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
