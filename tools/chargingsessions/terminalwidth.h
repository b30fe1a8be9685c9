#ifndef TERMINALWIDTH_H
#define TERMINALWIDTH_H

// How many columns the output may fill: COLUMNS when it holds a positive
// number, else the width of the terminal on standard output, else 80.
class TerminalWidth
{
public:
    static int detect();
};

#endif // TERMINALWIDTH_H
