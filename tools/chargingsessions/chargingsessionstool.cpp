/*
 * Turns one command line into one exit code: run parses and answers help or a usage error, and
 * runRequest fetches the sessions, narrows them with the query's select, checks the named cars and
 * hands them to the command. Export streams instead, part by part, through SessionExporter.
 * Results go to m_output through print, messages to m_errorOutput through tell, and fail pairs a
 * message with the code it returns.
 */
#include "chargingsessionstool.h"

#include "atomicfilewriter.h"
#include "carnames.h"
#include "chargingstatement.h"
#include "checkformatter.h"
#include "fetchprogress.h"
#include "sessionexporter.h"
#include "sessionfetcher.h"
#include "sessionjsonformatter.h"
#include "sessionsummary.h"
#include "sessiontableformatter.h"
#include "statementcsvformatter.h"
#include "statementpdfwriter.h"
#include "statementtextformatter.h"
#include "summaryformatter.h"
#include "terminalwidth.h"
#include "toolcommandline.h"
#include "toolexitcode.h"

#include <chargingsessionsdbussessionmap.h>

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
    // When both are set, the usage error is reported and no help is printed.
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
    // Progress goes to the error device unless a table goes to a terminal; JSON, export and any
    // output to a file or pipe get it.
    if (!table || !FetchProgress::isTerminal(m_output))
        fetcher.setProgressOutput(m_errorOutput);
    if (request.command == ToolRequest::CommandExport)
        return exportCsv(request, &fetcher);
    if (!fetcher.fetch(request.query))
        return fail(ToolExitCodeRuntimeError, fetcher.errorString());

    // The same select runs on each part in exportCsv, so both paths narrow sessions alike.
    const QList<QVariantMap> sessions = request.query.select(fetcher.sessions());
    int exitCode = ToolExitCodeSuccess;
    if (!checkCarNames(request, sessions, &exitCode))
        return exitCode;

    switch (request.command) {
    case ToolRequest::CommandList:
        return list(request, sessions);
    case ToolRequest::CommandSummary:
        return summary(request, sessions);
    case ToolRequest::CommandStatement:
        return statement(request, sessions);
    case ToolRequest::CommandCheck:
        return check(request, sessions);
    case ToolRequest::CommandExport:
    case ToolRequest::CommandNone:
        break;
    }
    // Reached for CommandNone, since export returned above.
    return fail(ToolExitCodeUsageError, QStringLiteral("No command given."));
}

int ChargingSessionsTool::list(const ToolRequest &request, const QList<QVariantMap> &sessions)
{
    if (request.json)
        return print(SessionJsonFormatter::format(sessions));
    return print(SessionTableFormatter::format(sessions, request.maxPowerKw).toUtf8());
}

int ChargingSessionsTool::summary(const ToolRequest &request, const QList<QVariantMap> &sessions)
{
    return print(SummaryFormatter::format(SessionSummary(sessions), TerminalWidth::detect(), request.statement)
                 .toUtf8());
}

// Written as the sessions come, part by part: a store of any size exports in
// the memory of one part.
int ChargingSessionsTool::exportCsv(const ToolRequest &request, SessionFetcher *fetcher)
{
    // Both are captured by reference: after the export they hold how many sessions went out and
    // any car-name exit code.
    int exported = 0;
    int exitCode = ToolExitCodeSuccess;
    const SessionExporter::Source source = [&](const SessionExporter::Writer &write) {
        const bool fetched = fetcher->fetchEach(request.query, [&](const QList<QVariantMap> &sessions) {
            const QList<QVariantMap> selected = request.query.select(sessions);
            exported += int(selected.count());
            return write(ChargingSessionsDBusSessionMap::toSessions(selected));
        });
        // Car names are checked only when no part selected a session, since a name that selected
        // sessions matches a car. A false result fails the export and may leave a usage error in
        // exitCode.
        return fetched && (exported > 0 || checkCarNames(request, {}, &exitCode));
    };
    QString error;
    if (request.exportPath == QLatin1String("-")) {
        if (SessionExporter::exportToDevice(m_output, source, &error))
            return ToolExitCodeSuccess;
        // A failed car name was already told, so its code returns without a second message.
        if (exitCode != ToolExitCodeSuccess)
            return exitCode;
        // With no message from the exporter, the fetcher's error is reported instead.
        if (error.isEmpty())
            return fail(ToolExitCodeRuntimeError, fetcher->errorString());
        return fail(ToolExitCodeRuntimeError, QStringLiteral("Cannot write to standard output: %1").arg(error));
    }
    if (!SessionExporter::exportToFile(request.exportPath, request.force, source, &error)) {
        if (exitCode != ToolExitCodeSuccess)
            return exitCode;
        return fail(ToolExitCodeRuntimeError, error.isEmpty() ? fetcher->errorString() : error);
    }
    tell(QStringLiteral("exported %1 to %2").arg(SessionTableFormatter::sessionCountText(exported),
                                                 request.exportPath));
    return ToolExitCodeSuccess;
}

int ChargingSessionsTool::statement(const ToolRequest &request, const QList<QVariantMap> &sessions)
{
    const ChargingStatement chargingStatement = ChargingStatement::forRequest(request, sessions);
    // Files come before the printed text, so a failed file ends the run with nothing on standard
    // output; its error was already told.
    if (!writeStatementFiles(request, chargingStatement))
        return ToolExitCodeRuntimeError;
    return print(StatementTextFormatter::format(chargingStatement).toUtf8());
}

int ChargingSessionsTool::check(const ToolRequest &request, const QList<QVariantMap> &sessions)
{
    return print(CheckFormatter::format(sessions, request.maxPowerKw).toUtf8());
}

// The service knows cars by id only: a name that matched nothing may be a
// car without sessions in the range, or a typo; all sessions tell which.
bool ChargingSessionsTool::checkCarNames(const ToolRequest &request, const QList<QVariantMap> &selected,
                                         int *exitCode)
{
    // Names all found among the selected sessions pass without a fetch. Only otherwise is every
    // session fetched with an empty SessionQuery, so a car whose sessions lie outside the range
    // passes and a typo becomes a usage error.
    const QStringList names = request.query.carNames();
    if (names.isEmpty() || CarNames::unknownNameError(names, selected).isEmpty())
        return true;
    SessionFetcher fetcher;
    if (!fetcher.fetch(SessionQuery())) {
        *exitCode = fail(ToolExitCodeRuntimeError, fetcher.errorString());
        return false;
    }
    const QString error = CarNames::unknownNameError(names, fetcher.sessions());
    if (error.isEmpty())
        return true;
    *exitCode = fail(ToolExitCodeUsageError, error);
    return false;
}

bool ChargingSessionsTool::writeStatementFiles(const ToolRequest &request, const ChargingStatement &statement)
{
    // The CSV goes first and && skips the PDF once it fails; an empty path skips either form.
    return writeStatementFile(request.statement.csvPath, [&statement](QIODevice *file) {
               const QByteArray csv = StatementCsvFormatter::format(statement);
               return file->write(csv) == csv.size();
           })
            && writeStatementFile(request.statement.pdfPath, [&statement](QIODevice *file) {
                   return StatementPdfWriter::write(statement, file);
               });
}

// Nothing to write for a form not asked for.
bool ChargingSessionsTool::writeStatementFile(const QString &path, const std::function<bool(QIODevice *)> &write)
{
    if (path.isEmpty())
        return true;
    QString error;
    // AtomicFileWriter's message already names the path, so it is passed on as it is.
    if (!AtomicFileWriter::write(path, write, &error)) {
        fail(ToolExitCodeRuntimeError, error);
        return false;
    }
    tell(QStringLiteral("wrote the statement to %1").arg(path));
    return true;
}

int ChargingSessionsTool::print(const QByteArray &text)
{
    // A buffering device may take the bytes and fail only when it passes them on.
    QFileDevice *file = qobject_cast<QFileDevice *>(m_output);
    // For a QFileDevice the flush reports such a failure; any other device is judged by the write
    // alone.
    if (m_output->write(text) != text.size() || (file && !file->flush()))
        return fail(ToolExitCodeRuntimeError,
                    QStringLiteral("Cannot write to standard output: %1").arg(m_output->errorString()));
    return ToolExitCodeSuccess;
}

int ChargingSessionsTool::fail(int exitCode, const QString &message)
{
    tell(message);
    return exitCode;
}

void ChargingSessionsTool::tell(const QString &message)
{
    // Every message gets the tool's name in front and a newline of its own.
    m_errorOutput->write(QStringLiteral("chargingsessions: %1\n").arg(message).toUtf8());
}
