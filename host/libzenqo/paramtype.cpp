#include "paramtype.h"

ParamType::ParamType(const ParamTypeId &id, const QString &name, QMetaType::Type type,
                     const QVariant &defaultValue)
    : m_id(id)
    , m_name(name)
    , m_displayName(name)
    , m_type(type)
    , m_defaultValue(defaultValue)
{
}

ParamTypeId ParamType::id() const
{
    return m_id;
}

QString ParamType::name() const
{
    return m_name;
}

QString ParamType::displayName() const
{
    return m_displayName;
}

void ParamType::setDisplayName(const QString &displayName)
{
    m_displayName = displayName;
}

QMetaType::Type ParamType::type() const
{
    return m_type;
}

QVariant ParamType::defaultValue() const
{
    return m_defaultValue;
}

bool ParamType::isValid() const
{
    return !m_id.isNull() && !m_name.isEmpty() && m_type != QMetaType::UnknownType;
}
