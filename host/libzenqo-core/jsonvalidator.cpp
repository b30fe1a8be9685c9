/*
 * Validates request params by walking a schema tree of QVariant nodes: a map describes an object,
 * a one-element list describes an array, a string names a basic type or a "$ref:" type, and any
 * other variant is read as a basic type number. validateParams starts at the path "params";
 * validateObject, validateValue, validateList and validateReference then call each other down the
 * tree, adding ".member" or "[i]" to the path. The walk stops at the first mismatch and returns
 * its text; an empty string means every node matched. "$ref:" names are looked up in the enum and
 * object maps given to the constructor.
 */
#include "jsonvalidator.h"
#include "jsonhandler.h"

#include <QDate>
#include <QJsonArray>
#include <QTime>
#include <QUuid>

#include <cmath>
#include <limits>

namespace {

// A schema key with this prefix is an optional member; the member's name in the object is the rest
// of the key.
const QLatin1String optionalPrefix("o:");
// A schema string with this prefix names an entry of m_enums or m_objects instead of a basic type.
const QLatin1String referencePrefix("$ref:");

QString memberPath(const QString &path, const QString &member)
{
    return path + QLatin1Char('.') + member;
}

// JSON numbers arrive as doubles; a value outside the range of the integer
// it is meant for would be wrapped or truncated when the handler converts it.
template<typename T>
bool isIntegralIn(const QJsonValue &value)
{
    // Only JSON numbers qualify, so the string "5" is refused for every integer type.
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    // The upper bound is exclusive: for 64-bit types max() + 1 is the nearest
    // double, and max() itself is not representable.
    const double upperBound = std::ldexp(1.0, std::numeric_limits<T>::digits);
    // For qint32, digits is 31, so the bound is 2147483648: 2147483647.0 passes, while
    // 2147483648.0 and 1.5 fail. For unsigned types min() is 0, so -1 fails.
    return std::isfinite(number) && std::trunc(number) == number
            && number >= double(std::numeric_limits<T>::min()) && number < upperBound;
}

// QUuid::fromString() reads the first 36 characters after an opening brace
// and ignores the rest: "<id>junk" and "{<id>" would name the profile <id>.
// Only the id's own two spellings count, in either letter case.
bool isUuid(const QString &text)
{
    // Text that fails to parse, or that carries extra characters, does not compare equal to either
    // spelling of the parsed id.
    const QUuid uuid = QUuid::fromString(text);
    return text.compare(uuid.toString(), Qt::CaseInsensitive) == 0
            || text.compare(uuid.toString(QUuid::WithoutBraces), Qt::CaseInsensitive) == 0;
}

bool isDate(const QString &text)
{
    // An empty string is accepted. Otherwise the text must follow the pattern, and a day that does
    // not exist in its month makes the QDate invalid.
    return text.isEmpty() || QDate::fromString(text, QStringLiteral("yyyy-MM-dd")).isValid();
}

bool isTime(const QString &text)
{
    // An empty string is accepted; otherwise hours and minutes are required, with seconds
    // optional.
    return text.isEmpty() || QTime::fromString(text, QStringLiteral("hh:mm")).isValid()
            || QTime::fromString(text, QStringLiteral("hh:mm:ss")).isValid();
}

// "o:" marks an optional member in the schema only: a member sent as "o:x"
// is not the optional "x", and would otherwise pass every check unseen.
bool describesMember(const QVariantMap &schema, const QString &member)
{
    // With the schema key "o:name", the member "name" is known. A member sent as "o:name" would
    // have to match the key "o:o:name" here.
    if (schema.contains(optionalPrefix + member))
        return true;
    // A plain schema key describes only a member that does not itself start with "o:".
    return !member.startsWith(optionalPrefix) && schema.contains(member);
}

QString mismatch(const QString &path, const QString &expected)
{
    return QStringLiteral("'%1' must be %2").arg(path, expected);
}

}

JsonValidator::JsonValidator(const QVariantMap &enums, const QVariantMap &objects)
    : m_enums(enums)
    , m_objects(objects)
{
}

QString JsonValidator::validateParams(const QVariantMap &schema, const QJsonObject &params) const
{
    return validateObject(schema, params, QStringLiteral("params"));
}

QString JsonValidator::validateObject(const QVariantMap &schema, const QJsonObject &object, const QString &path) const
{
    // Unknown members are refused in a first pass, before any value is checked, so an extra member
    // is reported even when a required one is also missing.
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        if (!describesMember(schema, it.key()))
            return QStringLiteral("'%1' is not a known member").arg(memberPath(path, it.key()));
    }
    // QVariantMap iterates in key order, including any "o:" prefix, so when several members are
    // wrong, the first key in that order is the one reported.
    for (auto it = schema.constBegin(); it != schema.constEnd(); ++it) {
        const bool optional = it.key().startsWith(optionalPrefix);
        const QString member = optional ? it.key().mid(optionalPrefix.size()) : it.key();
        // A member that is present but null still counts as present, so it is checked against its
        // type and fails every basic type except Variant.
        if (!object.contains(member)) {
            if (optional)
                continue;
            return QStringLiteral("'%1' is required but missing").arg(memberPath(path, member));
        }
        const QString error = validateValue(it.value(), object.value(member), memberPath(path, member));
        if (!error.isEmpty())
            return error;
    }
    return QString();
}

QString JsonValidator::validateValue(const QVariant &schema, const QJsonValue &value, const QString &path) const
{
    switch (schema.typeId()) {
    case QMetaType::QVariantList:
    case QMetaType::QStringList:
        // A QStringList schema is converted to a QVariantList, so it gets the same
        // one-element-type rule.
        return validateList(schema.toList(), value, path);
    case QMetaType::QVariantMap:
        if (!value.isObject())
            return mismatch(path, QStringLiteral("an object"));
        return validateObject(schema.toMap(), value.toObject(), path);
    case QMetaType::QString: {
        const QString typeName = schema.toString();
        if (typeName.startsWith(referencePrefix))
            return validateReference(typeName.mid(referencePrefix.size()), value, path);
        // A negative result means the name is not a basic type, and that is reported as an error
        // in the schema.
        const int basicType = JsonHandler::basicTypeFromString(typeName);
        if (basicType < 0)
            return QStringLiteral("'%1' has the unknown type %2 in the method's schema").arg(path, typeName);
        return validateBasicType(basicType, value, path);
    }
    default:
        return validateBasicType(schema.toInt(), value, path);
    }
}

QString JsonValidator::validateList(const QVariantList &schema, const QJsonValue &value, const QString &path) const
{
    // The schema must be exactly one element type, such as ["$ref:Foo"]; an empty or longer list
    // is reported as an error in the method's schema.
    if (schema.size() != 1)
        return QStringLiteral("'%1' has a list type without one element type in the method's schema").arg(path);
    if (!value.isArray())
        return mismatch(path, QStringLiteral("a list"));
    const QJsonArray array = value.toArray();
    for (qsizetype i = 0; i < array.size(); ++i) {
        // Elements get indexed paths such as "params.ids[2]", so the error names the element that
        // failed.
        const QString error = validateValue(schema.first(), array.at(i), QStringLiteral("%1[%2]").arg(path).arg(i));
        if (!error.isEmpty())
            return error;
    }
    return QString();
}

QString JsonValidator::validateReference(const QString &typeName, const QJsonValue &value, const QString &path) const
{
    // Enums are looked up before object types, so a name defined in both resolves as an enum. The
    // value must be one of the enum's key-name strings, so a numeric value is refused.
    if (m_enums.contains(typeName)) {
        if (!value.isString())
            return mismatch(path, QStringLiteral("a key name of %1").arg(typeName));
        if (!m_enums.value(typeName).toStringList().contains(value.toString()))
            return QStringLiteral("'%1' is \"%2\", which is not a key of %3").arg(path, value.toString(), typeName);
        return QString();
    }
    if (m_objects.contains(typeName))
        return validateValue(m_objects.value(typeName), value, path);
    return QStringLiteral("'%1' refers to the unknown type %2").arg(path, typeName);
}

QString JsonValidator::validateBasicType(int basicType, const QJsonValue &value, const QString &path) const
{
    switch (basicType) {
    case JsonHandler::Uuid:
        return value.isString() && isUuid(value.toString()) ? QString() : mismatch(path, QStringLiteral("a UUID string"));
    case JsonHandler::String:
        if (!value.isString())
            return mismatch(path, QStringLiteral("a string"));
        // An escaped lone surrogate is valid JSON, but the text could not be
        // stored or sent as it was accepted.
        return value.toString().isValidUtf16() ? QString() : mismatch(path, QStringLiteral("text without unpaired surrogates"));
    case JsonHandler::StringList:
        // The element type is given by name and goes back through basicTypeFromString in
        // validateValue, so each element gets the String check, including the surrogate test, and
        // its own indexed path.
        return validateList({ JsonHandler::basicTypeToString(JsonHandler::String) }, value, path);
    case JsonHandler::Int:
        return isIntegralIn<qint32>(value) ? QString() : mismatch(path, QStringLiteral("an integer of 32 bits"));
    case JsonHandler::Uint:
        return isIntegralIn<quint32>(value) ? QString() : mismatch(path, QStringLiteral("an unsigned integer of 32 bits"));
    case JsonHandler::Int64:
    // A DateTime is checked as a 64-bit integer, like Int64.
    case JsonHandler::DateTime:
        return isIntegralIn<qint64>(value) ? QString() : mismatch(path, QStringLiteral("an integer of 64 bits"));
    case JsonHandler::Uint64:
        return isIntegralIn<quint64>(value) ? QString() : mismatch(path, QStringLiteral("an unsigned integer of 64 bits"));
    case JsonHandler::Double:
        // Any number passes, whether integral or not.
        return value.isDouble() ? QString() : mismatch(path, QStringLiteral("a number"));
    case JsonHandler::Bool:
        return value.isBool() ? QString() : mismatch(path, QStringLiteral("true or false"));
    case JsonHandler::Date:
        return value.isString() && isDate(value.toString()) ? QString() : mismatch(path, QStringLiteral("a date \"yyyy-MM-dd\""));
    case JsonHandler::Time:
        return value.isString() && isTime(value.toString()) ? QString() : mismatch(path, QStringLiteral("a time \"hh:mm\""));
    case JsonHandler::Variant:
        // Any value passes, including null.
        return QString();
    case JsonHandler::Object:
        return value.isObject() ? QString() : mismatch(path, QStringLiteral("an object"));
    default:
        // Reached for a numeric schema node that is not a known basic type.
        return QStringLiteral("'%1' has the unknown type %2 in the method's schema").arg(path).arg(basicType);
    }
}
