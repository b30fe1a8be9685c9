#ifndef STATETYPE_H
#define STATETYPE_H

#include "typedlist.h"
#include "typeutils.h"

#include <QMetaType>
#include <QVariant>

// Describes one state of a thing class. A writable state has an action type
// with the same id and name that sets it.
class StateType
{
public:
    StateType() = default;
    StateType(const StateTypeId &id, const QString &name, QMetaType::Type type,
              const QVariant &defaultValue = QVariant());

    StateTypeId id() const;
    QString name() const;
    QString displayName() const;
    void setDisplayName(const QString &displayName);
    QMetaType::Type type() const;
    QVariant defaultValue() const;

    QVariant minValue() const;
    void setMinValue(const QVariant &minValue);
    QVariant maxValue() const;
    void setMaxValue(const QVariant &maxValue);
    QVariantList possibleValues() const;
    void setPossibleValues(const QVariantList &possibleValues);

    bool writable() const;
    void setWritable(bool writable);

private:
    StateTypeId m_id;
    QString m_name;
    QString m_displayName;
    QMetaType::Type m_type = QMetaType::UnknownType;
    QVariant m_defaultValue;
    QVariant m_minValue;
    QVariant m_maxValue;
    QVariantList m_possibleValues;
    bool m_writable = false;
};

using StateTypes = TypedList<StateType>;

#endif // STATETYPE_H
