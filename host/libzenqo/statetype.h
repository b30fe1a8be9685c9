#ifndef STATETYPE_H
#define STATETYPE_H

#include "typedescription.h"
#include "typedlist.h"
#include "typeutils.h"

// Describes one state of a thing class. A writable state has an action type
// with the same id and name that sets it.
class StateType : public ValueTypeDescription
{
public:
    StateType() = default;
    StateType(const StateTypeId &id, const QString &name, QMetaType::Type type,
              const QVariant &defaultValue = QVariant());

    QVariant minValue() const;
    void setMinValue(const QVariant &minValue);
    QVariant maxValue() const;
    void setMaxValue(const QVariant &maxValue);
    QVariantList possibleValues() const;
    void setPossibleValues(const QVariantList &possibleValues);

    bool writable() const;
    void setWritable(bool writable);

private:
    QVariant m_minValue;
    QVariant m_maxValue;
    QVariantList m_possibleValues;
    bool m_writable = false;
};

using StateTypes = TypedList<StateType>;

#endif // STATETYPE_H
