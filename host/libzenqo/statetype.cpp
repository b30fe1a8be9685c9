#include "statetype.h"

StateType::StateType(const StateTypeId &id, const QString &name, QMetaType::Type type,
                     const QVariant &defaultValue)
    : m_id(id)
    , m_name(name)
    , m_displayName(name)
    , m_type(type)
    , m_defaultValue(defaultValue)
{
}

StateTypeId StateType::id() const
{
    return m_id;
}

QString StateType::name() const
{
    return m_name;
}

QString StateType::displayName() const
{
    return m_displayName;
}

void StateType::setDisplayName(const QString &displayName)
{
    m_displayName = displayName;
}

QMetaType::Type StateType::type() const
{
    return m_type;
}

QVariant StateType::defaultValue() const
{
    return m_defaultValue;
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
