#ifndef REPORTSTORAGE_H
#define REPORTSTORAGE_H

#include <QString>

// Where report jobs keep their CSV files: a directory of each job's own under
// "charging-sessions" in the temporary location. The files name users and tag
// hashes and the temporary location is shared with every local user, so the
// base is this user's alone (0700), job directories 0700 and files 0600, and a
// base that somebody else could read, fill or redirect is never written to.
class ReportStorage
{
public:
    // The kinds of job, each with a directory of its own under the base.
    static inline const QString profileJobKind = QStringLiteral("profile-jobs");
    static inline const QString legacyJobKind = QStringLiteral("legacy-jobs");

    static QString baseDirectory();

    // A new, empty directory for one job under baseDirectory()/jobKind; empty
    // when the base may not be trusted (a critical log line names it and says
    // why) or the directory cannot be made.
    static QString createJobDirectory(const QString &jobKind);

    // Job directories a killed process left behind, with what they hold.
    static void removeLeftovers();

private:
    // An empty string when the base exists or was made and may be used, else why not.
    static QString prepareBaseDirectory(const QString &base);
};

#endif // REPORTSTORAGE_H
