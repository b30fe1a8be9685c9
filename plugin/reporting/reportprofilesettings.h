#ifndef REPORTPROFILESETTINGS_H
#define REPORTPROFILESETTINGS_H

#include "reportprofile.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QUuid>

// Report profiles in the plugin's settings file: one group a profile under
// "reportProfiles", named by the profile's id without braces, holding the
// profile and its schedule cursor. Every write is committed before it
// returns, and reports whether it reached the file.
namespace ReportProfileSettings {

// A profile as found in the file, not yet checked.
struct StoredProfile
{
    QString group;
    ReportProfile profile;
    QDateTime scheduleCursor;
};

// The name a profile's group is written under.
QString profileGroupName(const QUuid &reportProfileId);

// Every group whose name reads as a profile id, in the file's order.
QList<StoredProfile> readReportProfiles();

bool persistReportProfile(const ReportProfile &profile, const QDateTime &scheduleCursor);
bool removePersistedReportProfile(const QUuid &reportProfileId);
// A group by the name it has in the file, spelled canonically or not.
bool removeProfileGroup(const QString &group);

}

#endif // REPORTPROFILESETTINGS_H
