#ifndef SESSIONSDATABASEREADER_H
#define SESSIONSDATABASEREADER_H

#include <QList>
#include <QString>
#include <QVariantMap>

// Looks into the plugin's SQLite file from outside, read-only, as an
// administrator would, while zenqod may be writing to it. Every read opens
// its own connection and closes it again, so no lock outlives the call.
//
// A crash can leave a hot journal that only a writer may roll back: read
// after zenqod has started again and opened the file.
class SessionsDatabaseReader
{
public:
    explicit SessionsDatabaseReader(const QString &path);

    // Every row of chargingSessions, ordered by id, as column name to value
    // (NULL columns are invalid variants). False, with errorString(), when the
    // file cannot be read.
    bool readSessions(QList<QVariantMap> *rows);
    // The row of that session id, or an empty map when there is none or the
    // file cannot be read (errorString() tells which).
    QVariantMap readSession(int id);
    // What "PRAGMA integrity_check" says ("ok" for a sound file), or the error.
    QString integrityCheck();

    QString errorString() const;

private:
    bool query(const QString &statement, QList<QVariantMap> *rows);

    QString m_path;
    QString m_errorString;
};

#endif // SESSIONSDATABASEREADER_H
