#ifndef TOOLCOMMANDLINE_H
#define TOOLCOMMANDLINE_H

#include "toolrequest.h"

#include <QStringList>

class QCommandLineParser;

// Reads the command line of the chargingsessions tool: a command (list,
// summary, export, statement, check) first, then its options. Everything
// malformed ends up as a usage error that names the offending argument, says
// what was expected and points to the command's help.
class ToolCommandLine
{
public:
    // The variable that fixes the date a statement is made on (YYYY-MM-DD),
    // for statements that must come out the same on another day.
    static constexpr const char *todayVariable = "CHARGINGSESSIONS_TODAY";

    // arguments as in main(), the program name first.
    static ToolRequest parse(const QStringList &arguments);

    static QString toolHelpText();

private:
    static ToolRequest parseCommand(ToolRequest::Command command, const QString &commandName,
                                    const QStringList &arguments);
    static void addOptions(QCommandLineParser *parser, ToolRequest::Command command);
    static QString commandHelpText(const QCommandLineParser &parser, ToolRequest::Command command);
    static bool readOnce(const QCommandLineParser &parser, QString *error);
    static bool readQuery(const QCommandLineParser &parser, ToolRequest::Command command, SessionQuery *query,
                          QString *error);
    static bool readCars(const QCommandLineParser &parser, SessionQuery *query, QString *error);
    static bool readDate(const QCommandLineParser &parser, const QString &option, QDate *date, QString *error);
    static bool readMonth(const QCommandLineParser &parser, QDate *from, QDate *to, QString *error);
    static bool readStatement(const QCommandLineParser &parser, ToolRequest *request, QString *error);
    static bool readStatementPeriod(const QCommandLineParser &parser, ToolRequest *request, QString *error);
    static bool readPrices(const QCommandLineParser &parser, StatementOptions *options, QString *error);
    static bool readAmount(const QCommandLineParser &parser, const QString &option, qint64 *millionths,
                           QString *error);
    static bool readMaxPower(const QCommandLineParser &parser, double *maxPowerKw, QString *error);
    static bool readToday(QDate *today, QString *error);
    static bool readPositionals(const QCommandLineParser &parser, ToolRequest *request);
};

#endif // TOOLCOMMANDLINE_H
