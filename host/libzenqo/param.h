#ifndef PARAM_H
#define PARAM_H

#include "typeutils.h"

#include <QVariant>

// One parameter value of a thing or an action, identified by its type id.
class Param
{
public:
    Param() = default;
    Param(const ParamTypeId &paramTypeId, const QVariant &value = QVariant());

    ParamTypeId paramTypeId() const;
    QVariant value() const;
    void setValue(const QVariant &value);

    bool operator==(const Param &other) const;

private:
    ParamTypeId m_paramTypeId;
    QVariant m_value;
};

// An ordered list of parameters; lookups by type id return the first match.
class ParamList : public QList<Param>
{
public:
    ParamList() = default;
    ParamList(const QList<Param> &other);
    ParamList(std::initializer_list<Param> params);

    bool hasParam(const ParamTypeId &paramTypeId) const;
    QVariant paramValue(const ParamTypeId &paramTypeId) const;
    void setParamValue(const ParamTypeId &paramTypeId, const QVariant &value);
};

Q_DECLARE_METATYPE(Param)
Q_DECLARE_METATYPE(ParamList)

#endif // PARAM_H
