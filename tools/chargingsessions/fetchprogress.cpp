/*
 * Limits progress lines: nothing in the first second, then on a terminal each update rewrites one
 * line, elsewhere a new line at most once a second; finish closes a terminal line once drawn.
 */
#include "fetchprogress.h"

#include <QFileDevice>
#include <QString>

#include <unistd.h>

namespace {

const qint64 quietMs = 1000;

}

FetchProgress::FetchProgress(QIODevice *output)
    : m_output(output)
{
    m_terminal = isTerminal(output);
    m_elapsed.start();
}

void FetchProgress::update(qint64 fetched, qint64 expected)
{
    const qint64 elapsedMs = m_elapsed.elapsed();
    // Off a terminal, a line at 1200 ms allows the next only from 2200 ms.
    if (!m_output || elapsedMs < quietMs || (!m_terminal && m_shown && elapsedMs - m_lastShownMs < quietMs))
        return;
    QString text = QStringLiteral("chargingsessions: fetched %1").arg(fetched);
    if (expected >= 0)
        text += QStringLiteral(" of about %1").arg(expected);
    text += QStringLiteral(" sessions");
    // On a terminal the line is written over; "\x1b[K" clears what is left of a longer one.
    m_output->write(m_terminal ? (QStringLiteral("\r") + text + QStringLiteral("\x1b[K")).toUtf8()
                               : (text + QLatin1Char('\n')).toUtf8());
    m_shown = true;
    m_lastShownMs = elapsedMs;
}

bool FetchProgress::isTerminal(QIODevice *device)
{
    const QFileDevice *file = qobject_cast<QFileDevice *>(device);
    // A negative handle means no open descriptor, so isatty is not asked.
    return file && file->handle() >= 0 && ::isatty(file->handle());
}

void FetchProgress::finish()
{
    if (m_output && m_terminal && m_shown)
        m_output->write("\n");
}
