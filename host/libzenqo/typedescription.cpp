/*
 * Holds plain accessors for type descriptions; value descriptions add a meta-type and a default
 * value to the id and names.
 */
#include "typedescription.h"

// The display name starts out equal to the code name until setDisplayName() replaces it.
TypeDescription::TypeDescription(const QUuid &id, const QString &name)
    : m_id(id)
    , m_name(name)
    , m_displayName(name)
{
}

QUuid TypeDescription::id() const
{
    return m_id;
}

QString TypeDescription::name() const
{
    return m_name;
}

QString TypeDescription::displayName() const
{
    return m_displayName;
}

void TypeDescription::setDisplayName(const QString &displayName)
{
    m_displayName = displayName;
}

// The type and the default value are stored as given, without any check that they match each
// other.
ValueTypeDescription::ValueTypeDescription(const QUuid &id, const QString &name, QMetaType::Type type,
                                           const QVariant &defaultValue)
    : TypeDescription(id, name)
    , m_type(type)
    , m_defaultValue(defaultValue)
{
}

QMetaType::Type ValueTypeDescription::type() const
{
    return m_type;
}

QVariant ValueTypeDescription::defaultValue() const
{
    return m_defaultValue;
}
