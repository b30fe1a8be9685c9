#ifndef REPORTJOBS_H
#define REPORTJOBS_H

#include "chargingsessionsconfiguration.h"
#include "reportperiods.h"
#include "reportprofile.h"

#include <QPointer>

class ProcessReply;

// The texts every report mail starts from.
namespace ReportMail {
inline const QString subject = QStringLiteral("Charging sessions report");
inline const QString text = QStringLiteral("New charging session report available!");
}

// One queued report of a profile. It reports with the copy of the profile
// taken when it was queued, not with later edits.
struct ReportProfileJob
{
    ReportProfile profile;
    ReportRange range;
    bool automatic = false;
    QPointer<ProcessReply> reply;
    // The schedule cursor when an automatic job was queued: if it has moved
    // since, the job's period is no longer the one due.
    QDateTime cursorAtStart;
};

// A sendReport() call that came while another report was being produced. It
// keeps the configuration of its own moment.
struct LegacyReportRequest
{
    QList<ThingId> carThingIds;
    ChargingSessionsConfiguration configuration;
    QPointer<ProcessReply> reply;
};

#endif // REPORTJOBS_H
