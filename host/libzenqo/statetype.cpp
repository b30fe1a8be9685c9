/*
 * Adds the bounds, allowed values and writable flag of a state to the shared value type
 * description; they are only stored and returned here, and nothing in this file checks values
 * against them.
 */
#include "statetype.h"

StateType::StateType(const StateTypeId &id, const QString &name, QMetaType::Type type,
                     const QVariant &defaultValue)
    : ValueTypeDescription(id, name, type, defaultValue)
{
}

QVariant StateType::minValue() const
{
    return m_minValue;
}

void StateType::setMinValue(const QVariant &minValue)
{
    m_minValue = minValue;
}

QVariant StateType::maxValue() const
{
    return m_maxValue;
}

void StateType::setMaxValue(const QVariant &maxValue)
{
    m_maxValue = maxValue;
}

QVariantList StateType::possibleValues() const
{
    return m_possibleValues;
}

void StateType::setPossibleValues(const QVariantList &possibleValues)
{
    m_possibleValues = possibleValues;
}

bool StateType::writable() const
{
    return m_writable;
}

void StateType::setWritable(bool writable)
{
    m_writable = writable;
}
