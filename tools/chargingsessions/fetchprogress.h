#ifndef FETCHPROGRESS_H
#define FETCHPROGRESS_H

#include <QElapsedTimer>
#include <QtGlobal>

class QIODevice;

// How far a fetch of sessions is, shown on a device (standard error) once the
// fetch has taken longer than a second: a line rewritten in place on a
// terminal, otherwise a line at most every second. Without a device it shows
// nothing.
class FetchProgress
{
public:
    explicit FetchProgress(QIODevice *output);

    // expected is -1 while the total is not known.
    void update(qint64 fetched, qint64 expected);
    // Ends a line left open on a terminal.
    void finish();

    static bool isTerminal(QIODevice *device);

private:
    QIODevice *m_output;
    bool m_terminal = false;
    bool m_shown = false;
    QElapsedTimer m_elapsed;
    qint64 m_lastShownMs = 0;
};

#endif // FETCHPROGRESS_H
