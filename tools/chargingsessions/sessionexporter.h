#ifndef SESSIONEXPORTER_H
#define SESSIONEXPORTER_H

#include <session.h>

#include <QList>
#include <QString>

class QIODevice;

// Writes sessions as a CSV report, in the report's own format, to a file or
// an open device. A file that exists is replaced only when asked to, and
// then only once the new report is complete; a failed write is an error with
// the device's reason, never a success.
class SessionExporter
{
public:
    static bool exportToFile(const QString &path, bool replace, const QList<Session> &sessions, QString *error);
    static bool exportToDevice(QIODevice *device, const QList<Session> &sessions, QString *error);

private:
    static bool writeNewFile(const QString &path, const QList<Session> &sessions, QString *error);
    static bool replaceFile(const QString &path, const QList<Session> &sessions, QString *error);
    static bool writeSpecialFile(const QString &path, const QList<Session> &sessions, QString *error);
};

#endif // SESSIONEXPORTER_H
