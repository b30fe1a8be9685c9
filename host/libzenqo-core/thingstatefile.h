#ifndef THINGSTATEFILE_H
#define THINGSTATEFILE_H

#include <QJsonArray>
#include <QString>

// The JSON file in which the thing manager keeps its things and their last
// states: {"version": 1, "things": [...]}, written atomically.
//
// A file that exists but cannot be used (unreadable, not JSON, another layout,
// a newer version) is left alone when loading, so nothing is lost by starting
// without it; the first save moves it aside to "<file>.corrupt-<time>" and
// refuses to write when that fails. An empty file name keeps nothing.
class ThingStateFile
{
public:
    static constexpr int currentVersion = 1;

    explicit ThingStateFile(const QString &fileName);

    QString fileName() const;

    // The stored thing entries; none when the file is missing or unusable.
    QJsonArray load();
    // Returns false, after logging why, when the entries could not be written.
    bool save(const QJsonArray &things);

private:
    bool readEntries(QJsonArray *things);
    bool moveUnusableFileAside();

    QString m_fileName;
    bool m_unusable = false;
};

#endif // THINGSTATEFILE_H
