/*
 * ParamList searches linearly by type id, so when ids repeat only the first matching entry is read
 * or updated.
 */
#include "param.h"

Param::Param(const ParamTypeId &paramTypeId, const QVariant &value)
    : m_paramTypeId(paramTypeId)
    , m_value(value)
{
}

ParamTypeId Param::paramTypeId() const
{
    return m_paramTypeId;
}

QVariant Param::value() const
{
    return m_value;
}

void Param::setValue(const QVariant &value)
{
    m_value = value;
}

// Equal only when both the id and the value compare equal.
bool Param::operator==(const Param &other) const
{
    return m_paramTypeId == other.m_paramTypeId && m_value == other.m_value;
}

ParamList::ParamList(const QList<Param> &other)
    : QList<Param>(other)
{
}

ParamList::ParamList(std::initializer_list<Param> params)
    : QList<Param>(params)
{
}

bool ParamList::hasParam(const ParamTypeId &paramTypeId) const
{
    for (const Param &param : *this) {
        if (param.paramTypeId() == paramTypeId)
            return true;
    }
    return false;
}

QVariant ParamList::paramValue(const ParamTypeId &paramTypeId) const
{
    for (const Param &param : *this) {
        if (param.paramTypeId() == paramTypeId)
            return param.value();
    }
    // An invalid QVariant means no param has that id, but a param stored with an invalid value
    // looks the same.
    return QVariant();
}

void ParamList::setParamValue(const ParamTypeId &paramTypeId, const QVariant &value)
{
    for (Param &param : *this) {
        if (param.paramTypeId() == paramTypeId) {
            param.setValue(value);
            return;
        }
    }
    // On no match the param is appended, so this method never adds a second entry for an id.
    append(Param(paramTypeId, value));
}
