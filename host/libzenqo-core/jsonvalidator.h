#ifndef JSONVALIDATOR_H
#define JSONVALIDATOR_H

#include <QJsonObject>
#include <QJsonValue>
#include <QVariantMap>

// Checks request params against a method's schema (see JsonHandler for the
// notation). "$ref:" names resolve in the enums and object types it is given.
// Members the schema does not name are refused, enums must be given by key
// name, and every required member must be present.
class JsonValidator
{
public:
    JsonValidator(const QVariantMap &enums, const QVariantMap &objects);

    // Returns an empty string when the params match, otherwise what is wrong
    // and where, for example "'params.profile.period' is not a key of ReportPeriod".
    QString validateParams(const QVariantMap &schema, const QJsonObject &params) const;

private:
    QString validateObject(const QVariantMap &schema, const QJsonObject &object, const QString &path) const;
    QString validateValue(const QVariant &schema, const QJsonValue &value, const QString &path) const;
    QString validateList(const QVariantList &schema, const QJsonValue &value, const QString &path) const;
    QString validateReference(const QString &typeName, const QJsonValue &value, const QString &path) const;
    QString validateBasicType(int basicType, const QJsonValue &value, const QString &path) const;

    QVariantMap m_enums;
    QVariantMap m_objects;
};

#endif // JSONVALIDATOR_H
