#ifndef TOOLCOMMANDLINE_H
#define TOOLCOMMANDLINE_H

#include "toolrequest.h"

#include <QStringList>

class QCommandLineParser;

// Reads the command line of the chargingsessions tool: a command (list,
// summary, export) first, then its options. Everything malformed ends up as
// a usage error that names the offending argument.
class ToolCommandLine
{
public:
    // arguments as in main(), the program name first.
    static ToolRequest parse(const QStringList &arguments);

    static QString toolHelpText();

private:
    static ToolRequest parseCommand(ToolRequest::Command command, const QString &commandName,
                                    const QStringList &arguments);
    static void addOptions(QCommandLineParser *parser, ToolRequest::Command command);
    static QString commandHelpText(const QCommandLineParser &parser, ToolRequest::Command command);
    static bool readQuery(const QCommandLineParser &parser, SessionQuery *query, QString *error);
    static bool readDate(const QCommandLineParser &parser, const QString &option, QDate *date, QString *error);
    static bool readPositionals(const QCommandLineParser &parser, ToolRequest *request);
};

#endif // TOOLCOMMANDLINE_H
