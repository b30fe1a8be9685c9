#ifndef ACTIONATTRIBUTION_H
#define ACTIONATTRIBUTION_H

#include <QDateTime>
#include <QString>

// Who switched charging on, from where, and when.
struct ActionAttribution
{
    QString username;
    QString displayName;
    QString sourceName;
    QDateTime timestamp;

    bool isUsable() const;
};

// An action and a session belong together when they lie at most this far
// apart, in either direction.
constexpr qint64 attributionWindowSeconds = 600;

// True when the whole seconds between the two times are within the window.
bool isWithinAttributionWindow(const QDateTime &first, const QDateTime &second);

#endif // ACTIONATTRIBUTION_H
