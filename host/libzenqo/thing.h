#ifndef THING_H
#define THING_H

#include "param.h"
#include "thingclass.h"

#include <QHash>
#include <QObject>

// One configured thing of the host, such as a charger or a car. Its states
// start at their types' default values; every change that alters a value
// emits stateValueChanged.
class Thing : public QObject
{
    Q_OBJECT
public:
    enum ThingError {
        ThingErrorNoError = 0,
        ThingErrorThingNotFound,
        ThingErrorThingClassNotFound,
        ThingErrorActionTypeNotFound,
        ThingErrorStateTypeNotFound,
        ThingErrorInvalidParameter,
        ThingErrorMissingParameter,
        ThingErrorThingInUse,
        ThingErrorHardwareNotAvailable,
        ThingErrorHardwareFailure,
        ThingErrorSetupFailed
    };
    Q_ENUM(ThingError)

    Thing(const ThingClass &thingClass, const ThingId &id, QObject *parent = nullptr);

    ThingId id() const;
    ThingClassId thingClassId() const;
    ThingClass thingClass() const;

    QString name() const;
    void setName(const QString &name);

    ParamList params() const;
    void setParams(const ParamList &params);
    QVariant paramValue(const QString &paramName) const;

    bool hasState(const QString &stateName) const;
    bool hasState(const StateTypeId &stateTypeId) const;
    QVariant stateValue(const QString &stateName) const;
    QVariant stateValue(const StateTypeId &stateTypeId) const;
    void setStateValue(const QString &stateName, const QVariant &value);
    void setStateValue(const StateTypeId &stateTypeId, const QVariant &value);

signals:
    void nameChanged();
    void stateValueChanged(const StateTypeId &stateTypeId, const QVariant &value,
                           const QVariant &minValue, const QVariant &maxValue,
                           const QVariantList &possibleValues);

private:
    ThingClass m_thingClass;
    ThingId m_id;
    QString m_name;
    ParamList m_params;
    QHash<StateTypeId, QVariant> m_states;
};

// A list of things with the lookups the host and its plugins need.
class Things : public QList<Thing *>
{
public:
    Things() = default;
    Things(const QList<Thing *> &other);

    Things filterByInterface(const QString &interface) const;
    Things filterByThingClassId(const ThingClassId &thingClassId) const;
    Thing *findById(const ThingId &thingId) const;
};

#endif // THING_H
