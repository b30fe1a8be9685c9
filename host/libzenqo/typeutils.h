#ifndef TYPEUTILS_H
#define TYPEUTILS_H

#include <QUuid>
#include <QList>
#include <QMetaType>

// Identifiers of the host's objects. They are plain UUIDs so that they travel
// through queued signals, QVariant and QSignalSpy without extra conversions.
using ThingId = QUuid;
using ThingClassId = QUuid;
using StateTypeId = QUuid;
using ActionTypeId = QUuid;
using ParamTypeId = QUuid;
using EventTypeId = QUuid;
using PluginId = QUuid;

using ThingIds = QList<ThingId>;

// Registers the id type names with the meta-type system, so string based
// lookups ("ThingId") resolve as well. Safe to call any number of times.
void registerZenqoMetaTypes();

#endif // TYPEUTILS_H
