#ifndef PARAMTYPE_H
#define PARAMTYPE_H

#include "typedlist.h"
#include "typeutils.h"

#include <QMetaType>
#include <QVariant>

// Describes one parameter of a thing class or an action type.
class ParamType
{
public:
    ParamType() = default;
    ParamType(const ParamTypeId &id, const QString &name, QMetaType::Type type,
              const QVariant &defaultValue = QVariant());

    ParamTypeId id() const;
    QString name() const;
    QString displayName() const;
    void setDisplayName(const QString &displayName);
    QMetaType::Type type() const;
    QVariant defaultValue() const;

    bool isValid() const;

private:
    ParamTypeId m_id;
    QString m_name;
    QString m_displayName;
    QMetaType::Type m_type = QMetaType::UnknownType;
    QVariant m_defaultValue;
};

using ParamTypes = TypedList<ParamType>;

#endif // PARAMTYPE_H
