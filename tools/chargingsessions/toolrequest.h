#ifndef TOOLREQUEST_H
#define TOOLREQUEST_H

#include "sessioncheck.h"
#include "sessionquery.h"
#include "statementoptions.h"

#include <QString>

// What the command line asked for. Either a command to run, a help text to
// print, or a usage error to report; never more than one of them.
struct ToolRequest
{
    enum Command {
        CommandNone,
        CommandList,
        CommandSummary,
        CommandExport,
        CommandStatement,
        CommandCheck
    };

    Command command = CommandNone;
    SessionQuery query;
    bool json = false;
    // "-" is standard output.
    QString exportPath;
    bool force = false;
    StatementOptions statement;
    double maxPowerKw = SessionCheck::defaultMaxPowerKw;

    QString helpText;
    QString usageError;
};

#endif // TOOLREQUEST_H
