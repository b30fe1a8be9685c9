#ifndef SESSIONEXPORTER_H
#define SESSIONEXPORTER_H

#include <session.h>

#include <QList>
#include <QString>

#include <functional>

class QIODevice;

// Writes sessions as a CSV report, in the report's own format, to a file or
// an open device. A file that exists is replaced only when asked to, and
// then only once the new report is complete; a failed write is an error with
// the device's reason, never a success.
//
// The sessions may come part by part from a source, each part written before
// the next is asked for, so a report of any size needs the memory of one
// part. A source that fails leaves no new or half-replaced file behind; its
// own error is the caller's to report (the exporter's error stays empty).
class SessionExporter
{
public:
    using Writer = std::function<bool(const QList<Session> &sessions)>;
    // Hands each part to the writer in turn; false when it failed itself or
    // the writer returned false.
    using Source = std::function<bool(const Writer &write)>;

    static bool exportToFile(const QString &path, bool replace, const Source &source, QString *error);
    static bool exportToDevice(QIODevice *device, const Source &source, QString *error);

    static bool exportToFile(const QString &path, bool replace, const QList<Session> &sessions, QString *error);
    static bool exportToDevice(QIODevice *device, const QList<Session> &sessions, QString *error);

private:
    static Source allAtOnce(const QList<Session> &sessions);
    static bool writeNewFile(const QString &path, const Source &source, QString *error);
    static bool replaceFile(const QString &path, const Source &source, QString *error);
};

#endif // SESSIONEXPORTER_H
