/*
 * A param type is valid only with a non-null id, a non-empty name and a known meta type.
 */
#include "paramtype.h"

ParamType::ParamType(const ParamTypeId &id, const QString &name, QMetaType::Type type,
                     const QVariant &defaultValue)
    : ValueTypeDescription(id, name, type, defaultValue)
{
}

bool ParamType::isValid() const
{
    return !id().isNull() && !name().isEmpty() && type() != QMetaType::UnknownType;
}
