#ifndef TYPEDESCRIPTION_H
#define TYPEDESCRIPTION_H

#include <QMetaType>
#include <QString>
#include <QUuid>
#include <QVariant>

// What every param, state and action type has: a fixed id, a name that code
// refers to, and a name for people.
class TypeDescription
{
public:
    TypeDescription() = default;
    TypeDescription(const QUuid &id, const QString &name);

    QUuid id() const;
    QString name() const;
    QString displayName() const;
    void setDisplayName(const QString &displayName);

private:
    QUuid m_id;
    QString m_name;
    QString m_displayName;
};

// A type description of something that holds a value: a param or a state.
class ValueTypeDescription : public TypeDescription
{
public:
    ValueTypeDescription() = default;
    ValueTypeDescription(const QUuid &id, const QString &name, QMetaType::Type type,
                         const QVariant &defaultValue);

    QMetaType::Type type() const;
    QVariant defaultValue() const;

private:
    QMetaType::Type m_type = QMetaType::UnknownType;
    QVariant m_defaultValue;
};

#endif // TYPEDESCRIPTION_H
