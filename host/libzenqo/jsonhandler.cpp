/*
 * Builds the JSON-RPC schema that a handler publishes from Qt meta-type information, and converts
 * values between Qt types and JSON-ready variants in both directions. Enums, object schemas,
 * methods and notifications are kept in four maps. registerObject derives a schema from a gadget's
 * properties, turning nested gadgets and enums into "$ref:" names and registering property enums
 * along the way. pack and unpack walk gadget properties recursively, treating a gadget with a
 * count property and get(int) as a list. callMethod dispatches a request to the meta-object method
 * named after it.
 */
#include "jsonhandler.h"

#include <QDate>
#include <QDateTime>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QSequentialIterable>
#include <QTime>
#include <QUuid>

namespace {

const char listCountProperty[] = "count";
const char listGetMethod[] = "get(int)";
const char listPutMethod[] = "put(QVariant)";
const char dateFormat[] = "yyyy-MM-dd";
const char timeFormat[] = "hh:mm";

// A list needs both the count property and get(int), while put(QVariant) is looked up only when
// unpacking.
bool isListType(const QMetaObject &metaObject)
{
    return metaObject.indexOfProperty(listCountProperty) >= 0
            && metaObject.indexOfMethod(listGetMethod) >= 0;
}

bool isGadgetType(QMetaType metaType)
{
    // Requires both the gadget flag and a meta object to walk.
    return metaType.flags().testFlag(QMetaType::IsGadget) && metaType.metaObject();
}

// The enumerator behind an enum meta type, for example "ReportProfile::ReportPeriod".
QMetaEnum metaEnumOf(QMetaType metaType)
{
    const QMetaObject *metaObject = metaType.metaObject();
    if (!metaType.flags().testFlag(QMetaType::IsEnumeration) || !metaObject)
        return QMetaEnum();
    // The name "ReportProfile::ReportPeriod" is cut to "ReportPeriod" and looked up in the
    // enclosing class's meta object. A name without a colon is kept whole, because lastIndexOf
    // returns -1.
    QByteArray enumName = metaType.name();
    enumName = enumName.mid(enumName.lastIndexOf(':') + 1);
    const int index = metaObject->indexOfEnumerator(enumName.constData());
    return index < 0 ? QMetaEnum() : metaObject->enumerator(index);
}

bool isSequence(QMetaType metaType)
{
    // Holds for any type that Qt can view as a QSequentialIterable, such as a QList of some
    // element type.
    return QMetaType::canView(metaType, QMetaType::fromType<QSequentialIterable>());
}

QMetaType sequenceElementType(QMetaType metaType)
{
    // A default-constructed container is enough to reach the meta-container that names the element
    // type.
    QVariant container(metaType);
    QSequentialIterable iterable;
    if (!QMetaType::view(metaType, container.data(), QMetaType::fromType<QSequentialIterable>(), &iterable))
        return QMetaType();
    return iterable.metaContainer().valueMetaType();
}

QVariant enumKey(const QMetaEnum &metaEnum, const QVariant &value)
{
    // Flags give their keys joined by "|", so with A=1 and B=2 the value 3 becomes "A|B". A value
    // with no key gives an empty string.
    if (metaEnum.isFlag())
        return QString::fromLatin1(metaEnum.valueToKeys(value.toInt()));
    return QString::fromLatin1(metaEnum.valueToKey(value.toInt()));
}

// Key name or number to the enum's integer value; an invalid variant when
// neither matches.
QVariant enumValue(const QMetaEnum &metaEnum, const QVariant &value)
{
    // A string is read as a key name, or for flags as "A|B".
    if (value.typeId() == QMetaType::QString) {
        bool ok = false;
        const QByteArray key = value.toString().toLatin1();
        const int number = metaEnum.isFlag() ? metaEnum.keysToValue(key.constData(), &ok)
                                             : metaEnum.keyToValue(key.constData(), &ok);
        return ok ? QVariant(number) : QVariant();
    }
    bool ok = false;
    const int number = value.toInt(&ok);
    // A number counts only when valueToKey finds a key for it, so 7 in an enum with the keys 0 to
    // 2 is rejected.
    return ok && metaEnum.valueToKey(number) ? QVariant(number) : QVariant();
}

QTime timeFromString(const QString &text)
{
    // "08:30" matches "hh:mm", and "08:30:15" falls back to ISO parsing.
    const QTime time = QTime::fromString(text, QLatin1String(timeFormat));
    return time.isValid() ? time : QTime::fromString(text, Qt::ISODate);
}

}

JsonHandler::JsonHandler(QObject *parent)
    : QObject(parent)
{
    // Makes JsonReply* known to the meta-type system, which callMethod's Q_RETURN_ARG relies on.
    qRegisterMetaType<JsonReply *>();
}

QVariantMap JsonHandler::enums() const
{
    return m_enums;
}

QVariantMap JsonHandler::objects() const
{
    return m_objects;
}

QVariantMap JsonHandler::methods() const
{
    return m_methods;
}

QVariantMap JsonHandler::notifications() const
{
    return m_notifications;
}

bool JsonHandler::hasMethod(const QString &method) const
{
    return m_methods.contains(method);
}

QVariantMap JsonHandler::methodParams(const QString &method) const
{
    // An unknown method gives an empty map.
    return m_methods.value(method).toMap().value(QStringLiteral("params")).toMap();
}

JsonReply *JsonHandler::callMethod(const QString &method, const QVariantMap &params)
{
    // "GetThings" becomes the signature "GetThings(QVariantMap)", so only methods taking exactly
    // one QVariantMap can be reached.
    const QByteArray signature = method.toUtf8() + "(QVariantMap)";
    const int index = metaObject()->indexOfMethod(signature.constData());
    // A null return means there is no such method, or it does not return JsonReply*, and the
    // caller must handle both cases.
    if (index < 0)
        return nullptr;
    const QMetaMethod metaMethod = metaObject()->method(index);
    if (qstrcmp(metaMethod.typeName(), "JsonReply*") != 0)
        return nullptr;
    JsonReply *reply = nullptr;
    // A direct invocation runs synchronously, so reply is filled in before this returns.
    metaMethod.invoke(this, Qt::DirectConnection, Q_RETURN_ARG(JsonReply *, reply), Q_ARG(QVariantMap, params));
    return reply;
}

QString JsonHandler::basicTypeToString(BasicType type)
{
    return QString::fromLatin1(QMetaEnum::fromType<BasicType>().valueToKey(type));
}

int JsonHandler::basicTypeFromString(const QString &typeName)
{
    bool ok = false;
    const int value = QMetaEnum::fromType<BasicType>().keyToValue(typeName.toLatin1().constData(), &ok);
    // -1 marks a name that is not a BasicType key.
    return ok ? value : -1;
}

QString JsonHandler::typeName(const QMetaObject &metaObject)
{
    const QString className = QString::fromLatin1(metaObject.className());
    // Drops any namespace, so "a::B" becomes "B".
    return className.mid(className.lastIndexOf(QLatin1Char(':')) + 1);
}

void JsonHandler::registerEnum(const QMetaEnum &metaEnum)
{
    QStringList keys;
    for (int i = 0; i < metaEnum.keyCount(); ++i)
        keys.append(QString::fromLatin1(metaEnum.key(i)));
    // Registered under the enum's bare name, without its class scope.
    registerEnum(QString::fromLatin1(metaEnum.name()), keys);
}

void JsonHandler::registerEnum(const QString &name, const QStringList &keys)
{
    // Registering the same name again replaces the earlier keys.
    m_enums.insert(name, keys);
}

void JsonHandler::registerObject(const QMetaObject &metaObject)
{
    QVariantMap schema;
    for (int i = 0; i < metaObject.propertyCount(); ++i) {
        const QMetaProperty property = metaObject.property(i);
        const QString name = QString::fromLatin1(property.name());
        // Read-only and USER properties are listed as server-owned, so a writable USER property
        // "id" appears as "o:id".
        const bool serverOwned = !property.isWritable() || property.isUser();
        schema.insert(serverOwned ? QStringLiteral("o:") + name : name, propertySchema(property));
    }
    registerObject(typeName(metaObject), schema);
}

void JsonHandler::registerList(const QMetaObject &listMetaObject, const QMetaObject &elementMetaObject)
{
    const QString listName = typeName(listMetaObject);
    // Remembers the element type by list name, which unpackList needs to build the elements.
    m_listElements.insert(listName, &elementMetaObject);
    // The schema is a one-element list such as ["$ref:Item"].
    registerObject(listName, QVariantList { QStringLiteral("$ref:") + typeName(elementMetaObject) });
}

void JsonHandler::registerObject(const QString &name, const QVariant &schema)
{
    m_objects.insert(name, schema);
}

void JsonHandler::registerMethod(const QString &name, const QString &description, const QVariantMap &params,
                                 const QVariantMap &returns, Types::PermissionScope permissionScope,
                                 const QString &deprecationInfo)
{
    QVariantMap method;
    method.insert(QStringLiteral("description"), description);
    method.insert(QStringLiteral("params"), params);
    method.insert(QStringLiteral("returns"), returns);
    // The scope is stored by name, not by number.
    method.insert(QStringLiteral("permissionScope"), Types::permissionScopeName(permissionScope));
    if (!deprecationInfo.isEmpty())
        method.insert(QStringLiteral("deprecated"), deprecationInfo);
    m_methods.insert(name, method);
}

void JsonHandler::registerNotification(const QString &name, const QString &description, const QVariantMap &params,
                                       const QString &deprecationInfo)
{
    QVariantMap notification;
    notification.insert(QStringLiteral("description"), description);
    notification.insert(QStringLiteral("params"), params);
    if (!deprecationInfo.isEmpty())
        notification.insert(QStringLiteral("deprecated"), deprecationInfo);
    m_notifications.insert(name, notification);
}

JsonReply *JsonHandler::createReply(const QVariantMap &data)
{
    // A sync reply carries its data at once, while createAsyncReply's reply is created with only
    // the method name and no data.
    return new JsonReply(JsonReply::TypeSync, this, QString(), data);
}

JsonReply *JsonHandler::createAsyncReply(const QString &method)
{
    return new JsonReply(JsonReply::TypeAsync, this, method);
}

QVariant JsonHandler::propertySchema(const QMetaProperty &property)
{
    if (!property.isEnumType())
        return typeSchema(property.metaType());
    const QMetaEnum metaEnum = property.enumerator();
    const QString enumName = QString::fromLatin1(metaEnum.name());
    // An enum is registered the first time it is met, so the returned "$ref:" always names a
    // listed enum.
    if (!m_enums.contains(enumName))
        registerEnum(metaEnum);
    return QString(QStringLiteral("$ref:") + enumName);
}

QVariant JsonHandler::typeSchema(QMetaType metaType)
{
    // Nested gadgets are referenced by their stripped class name but are not registered here.
    if (isGadgetType(metaType))
        return QString(QStringLiteral("$ref:") + typeName(*metaType.metaObject()));
    const QMetaEnum metaEnum = metaEnumOf(metaType);
    // Unlike propertySchema, this does not register the enum it references.
    if (metaEnum.isValid())
        return QString(QStringLiteral("$ref:") + QString::fromLatin1(metaEnum.name()));

    switch (metaType.id()) {
    case QMetaType::QUuid: return basicTypeToString(Uuid);
    case QMetaType::QString: return basicTypeToString(String);
    case QMetaType::QStringList: return QVariantList { basicTypeToString(String) };
    // The schema keeps the width, so the server can refuse values that
    // would wrap in the property.
    case QMetaType::Int: return basicTypeToString(Int);
    // long becomes Int64 where it is 64 bits wide, and Int otherwise; ulong follows the same rule.
    case QMetaType::Long: return basicTypeToString(sizeof(long) == sizeof(qint64) ? Int64 : Int);
    case QMetaType::LongLong: return basicTypeToString(Int64);
    case QMetaType::UInt: return basicTypeToString(Uint);
    case QMetaType::ULong: return basicTypeToString(sizeof(ulong) == sizeof(quint64) ? Uint64 : Uint);
    case QMetaType::ULongLong: return basicTypeToString(Uint64);
    case QMetaType::Float:
    case QMetaType::Double: return basicTypeToString(Double);
    case QMetaType::Bool: return basicTypeToString(Bool);
    case QMetaType::QDate: return basicTypeToString(Date);
    case QMetaType::QTime: return basicTypeToString(Time);
    case QMetaType::QDateTime: return basicTypeToString(DateTime);
    case QMetaType::QVariantMap: return basicTypeToString(Object);
    case QMetaType::QVariantList: return QVariantList { basicTypeToString(Variant) };
    default: break;
    }
    // Other sequences recurse on their element type, so a QList of QUuid gives ["Uuid"].
    if (isSequence(metaType))
        return QVariantList { typeSchema(sequenceElementType(metaType)) };
    return basicTypeToString(Variant);
}

QVariant JsonHandler::pack(const QMetaObject &metaObject, const void *value) const
{
    // List gadgets pack to a JSON array rather than to an object.
    if (isListType(metaObject))
        return packList(metaObject, value);

    QVariantMap map;
    for (int i = 0; i < metaObject.propertyCount(); ++i) {
        const QMetaProperty property = metaObject.property(i);
        if (property.isReadable())
            map.insert(QString::fromLatin1(property.name()), packProperty(property, property.readOnGadget(value)));
    }
    return map;
}

QVariant JsonHandler::packList(const QMetaObject &metaObject, const void *value) const
{
    // A count of 0 yields an empty list.
    const int count = metaObject.property(metaObject.indexOfProperty(listCountProperty)).readOnGadget(value).toInt();
    const QMetaMethod get = metaObject.method(metaObject.indexOfMethod(listGetMethod));
    QVariantList list;
    for (int i = 0; i < count; ++i) {
        QVariant element;
        // get() does not modify the list; invokeOnGadget() only takes a mutable pointer.
        get.invokeOnGadget(const_cast<void *>(value), Q_RETURN_ARG(QVariant, element), Q_ARG(int, i));
        list.append(packValue(element));
    }
    return list;
}

QVariant JsonHandler::packProperty(const QMetaProperty &property, const QVariant &value) const
{
    // Enum properties are sent by key name, not by number.
    if (property.isEnumType())
        return enumKey(property.enumerator(), value);
    return packValue(value);
}

QVariant JsonHandler::packValue(const QVariant &value) const
{
    const QMetaType metaType = value.metaType();
    switch (metaType.id()) {
    case QMetaType::QUuid:
        return value.toUuid().toString(QUuid::WithoutBraces);
    case QMetaType::QDate:
        // An invalid date packs to an empty string and an invalid time does the same, while valid
        // values use "yyyy-MM-dd" and "hh:mm".
        return value.toDate().isValid() ? value.toDate().toString(QLatin1String(dateFormat)) : QString();
    case QMetaType::QTime:
        return value.toTime().isValid() ? value.toTime().toString(QLatin1String(timeFormat)) : QString();
    case QMetaType::QDateTime:
        // An invalid date-time packs to 0 seconds, which unpackValue turns back into an invalid
        // QDateTime.
        return value.toDateTime().isValid() ? value.toDateTime().toSecsSinceEpoch() : qint64(0);
    case QMetaType::QString:
    case QMetaType::QByteArray:
    case QMetaType::QStringList:
        return value;
    case QMetaType::QVariantMap: {
        QVariantMap map = value.toMap();
        // Map values are packed recursively, and the keys stay as they are.
        for (auto it = map.begin(); it != map.end(); ++it)
            it.value() = packValue(it.value());
        return map;
    }
    default:
        break;
    }
    if (isGadgetType(metaType))
        return pack(*metaType.metaObject(), value.constData());
    const QMetaEnum metaEnum = metaEnumOf(metaType);
    if (metaEnum.isValid())
        return enumKey(metaEnum, value);
    // Each element of any other sequence is packed the same way into a list.
    if (isSequence(metaType)) {
        QVariantList list;
        const QSequentialIterable iterable = value.value<QSequentialIterable>();
        for (const QVariant &element : iterable)
            list.append(packValue(element));
        return list;
    }
    // Remaining types, for example int or bool, are returned as they are.
    return value;
}

QVariant JsonHandler::unpack(const QMetaObject &metaObject, const QVariant &value) const
{
    if (isListType(metaObject))
        return unpackList(metaObject, value);

    // Default-constructs the gadget, which is invalid when the meta object has no registered meta
    // type.
    QVariant result(metaObject.metaType());
    if (!result.isValid())
        return QVariant();
    const QVariantMap map = value.toMap();
    for (int i = 0; i < metaObject.propertyCount(); ++i) {
        const QMetaProperty property = metaObject.property(i);
        const QString name = QString::fromLatin1(property.name());
        // Non-writable properties and keys missing from the map are skipped, so those properties
        // keep their default values.
        if (!property.isWritable() || !map.contains(name))
            continue;
        const QVariant propertyValue = unpackProperty(property, map.value(name));
        // A value that fails to convert is dropped, leaving the default, and the rest of the
        // object is still filled in.
        if (propertyValue.isValid())
            property.writeOnGadget(result.data(), propertyValue);
    }
    return result;
}

QVariant JsonHandler::unpackList(const QMetaObject &metaObject, const QVariant &value) const
{
    // Only lists added through registerList can be unpacked, and any other list gives an invalid
    // variant.
    const QMetaObject *elementMetaObject = m_listElements.value(typeName(metaObject));
    QVariant result(metaObject.metaType());
    if (!elementMetaObject || !result.isValid())
        return QVariant();
    const QMetaMethod put = metaObject.method(metaObject.indexOfMethod(listPutMethod));
    const QVariantList elements = value.toList();
    for (const QVariant &element : elements)
        put.invokeOnGadget(result.data(), Q_ARG(QVariant, unpack(*elementMetaObject, element)));
    return result;
}

QVariant JsonHandler::unpackProperty(const QMetaProperty &property, const QVariant &value) const
{
    if (property.isEnumType())
        return enumValue(property.enumerator(), value);
    return unpackValue(property.metaType(), value);
}

QVariant JsonHandler::unpackValue(QMetaType metaType, const QVariant &value) const
{
    switch (metaType.id()) {
    case QMetaType::QUuid:
        // Text that is not a UUID gives a null QUuid.
        return QUuid::fromString(value.toString());
    case QMetaType::QDate:
        // Only "yyyy-MM-dd" is accepted, and anything else gives an invalid QDate.
        return QDate::fromString(value.toString(), QLatin1String(dateFormat));
    case QMetaType::QTime:
        return timeFromString(value.toString());
    case QMetaType::QDateTime: {
        const qint64 seconds = value.toLongLong();
        // 0 stands for no date-time, matching what packValue writes for an invalid one.
        return seconds == 0 ? QDateTime() : QDateTime::fromSecsSinceEpoch(seconds);
    }
    case QMetaType::QVariant:
        // A QVariant-typed target takes the value untouched.
        return value;
    case QMetaType::QStringList:
        return value.toStringList();
    default:
        break;
    }
    if (isGadgetType(metaType))
        return unpack(*metaType.metaObject(), value);
    const QMetaEnum metaEnum = metaEnumOf(metaType);
    if (metaEnum.isValid()) {
        QVariant number = enumValue(metaEnum, value);
        // The number is converted to the enum's own type so that writeOnGadget accepts it, and a
        // failed conversion gives an invalid variant.
        return number.isValid() && number.convert(metaType) ? number : QVariant();
    }
    // QVariantList skips element-wise unpacking and goes straight to conversion.
    if (metaType.id() != QMetaType::QVariantList && isSequence(metaType))
        return unpackSequence(metaType, value);
    QVariant converted = value;
    // The string "5" converts to the int 5, while "abc" makes convert fail and the result invalid.
    return converted.convert(metaType) ? converted : QVariant();
}

QVariant JsonHandler::unpackSequence(QMetaType metaType, const QVariant &value) const
{
    QVariant result(metaType);
    QSequentialIterable iterable;
    // Views the new container in place, so addValue fills result itself.
    if (!QMetaType::view(metaType, result.data(), QMetaType::fromType<QSequentialIterable>(), &iterable))
        return QVariant();
    const QMetaType elementType = iterable.metaContainer().valueMetaType();
    const QVariantList elements = value.toList();
    for (const QVariant &element : elements)
        iterable.addValue(unpackValue(elementType, element));
    return result;
}
