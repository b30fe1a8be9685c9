/*
 * Finds how many columns output may use: a positive COLUMNS value, else the width of the terminal
 * on standard output, else 80.
 */
#include "terminalwidth.h"

#include <QtGlobal>

#include <sys/ioctl.h>
#include <unistd.h>

namespace {

const int defaultWidth = 80;

}

int TerminalWidth::detect()
{
    bool isNumber = false;
    const int columns = qEnvironmentVariableIntValue("COLUMNS", &isNumber);
    if (isNumber && columns > 0)
        return columns;
    winsize size {};
    // The ioctl fails or reports zero when standard output is not a terminal, as in a pipe.
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return defaultWidth;
}
