#ifndef PARAMTYPE_H
#define PARAMTYPE_H

#include "typedescription.h"
#include "typedlist.h"
#include "typeutils.h"

// Describes one parameter of a thing class or an action type.
class ParamType : public ValueTypeDescription
{
public:
    ParamType() = default;
    ParamType(const ParamTypeId &id, const QString &name, QMetaType::Type type,
              const QVariant &defaultValue = QVariant());

    bool isValid() const;
};

using ParamTypes = TypedList<ParamType>;

#endif // PARAMTYPE_H
