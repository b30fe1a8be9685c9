#ifndef JSONHANDLER_H
#define JSONHANDLER_H

#include "jsonreply.h"
#include "types.h"

#include <QHash>
#include <QMetaEnum>
#include <QMetaObject>
#include <QObject>
#include <QStringList>
#include <QVariant>

// Base of every JSON-RPC namespace. A handler names its namespace through
// name(), registers its enums, object types, methods and notifications with a
// schema, and implements each method as
//     Q_INVOKABLE JsonReply *MethodName(const QVariantMap &params);
// and each notification as a signal
//     void NotificationName(const QVariantMap &params);
//
// Schema notation: a key with the prefix "o:" is optional; a value is a basic
// type name (basicTypeToString(), for example "Uuid"), "$ref:" followed by the
// bare name of a registered enum or object type, a one-element list for a
// list of that element type, or a map for a nested object.
//
// Wire forms of pack() and unpack(): UUIDs as strings without braces, dates
// "yyyy-MM-dd", times "hh:mm", date-times as seconds since the epoch (0 when
// unset), enums as their key names.
class JsonHandler : public QObject
{
    Q_OBJECT
public:
    // The values are Qt's meta-type ids.
    enum BasicType {
        Uuid = QMetaType::QUuid,
        String = QMetaType::QString,
        StringList = QMetaType::QStringList,
        Int = QMetaType::Int,
        Uint = QMetaType::UInt,
        Int64 = QMetaType::LongLong,
        Uint64 = QMetaType::ULongLong,
        Double = QMetaType::Double,
        Bool = QMetaType::Bool,
        Date = QMetaType::QDate,
        Time = QMetaType::QTime,
        DateTime = QMetaType::QDateTime,
        Variant = QMetaType::QVariant,
        Object = QMetaType::QVariantMap
    };
    Q_ENUM(BasicType)

    explicit JsonHandler(QObject *parent = nullptr);

    // The namespace, for example "Integrations".
    virtual QString name() const = 0;

    // Enum name -> list of key names.
    QVariantMap enums() const;
    // Object name -> member schema (a map), or a one-element list for list types.
    QVariantMap objects() const;
    // Method name -> {"description", "params", "returns", "permissionScope", "deprecated"}.
    QVariantMap methods() const;
    // Notification name -> {"description", "params", "deprecated"}.
    QVariantMap notifications() const;
    bool hasMethod(const QString &method) const;
    QVariantMap methodParams(const QString &method) const;

    // Calls the invokable method of that name. Returns nullptr when the
    // handler does not implement it.
    JsonReply *callMethod(const QString &method, const QVariantMap &params);

    static QString basicTypeToString(BasicType type);
    // Returns the basic type of a name such as "Uuid", or -1.
    static int basicTypeFromString(const QString &typeName);

    template<typename T> static QString enumRef()
    {
        return QStringLiteral("$ref:") + QString::fromLatin1(QMetaEnum::fromType<T>().name());
    }
    template<typename T> static QString objectRef()
    {
        return QStringLiteral("$ref:") + typeName(T::staticMetaObject);
    }
    template<typename T> static QString enumValueName(T value)
    {
        return QString::fromLatin1(QMetaEnum::fromType<T>().valueToKey(static_cast<int>(value)));
    }
    // The class name after its last "::".
    static QString typeName(const QMetaObject &metaObject);

    // Packs a gadget into a variant map, or a registered list type into a
    // variant list.
    QVariant pack(const QMetaObject &metaObject, const void *value) const;
    template<typename T> QVariant pack(const T &value) const
    {
        return pack(T::staticMetaObject, &value);
    }

    // Builds a gadget (or list) of the meta-object's type from a variant map
    // (or list). Keys that are missing leave the default value; read-only
    // properties are never written.
    QVariant unpack(const QMetaObject &metaObject, const QVariant &value) const;
    template<typename T> T unpack(const QVariant &value) const
    {
        return unpack(T::staticMetaObject, value).template value<T>();
    }

protected:
    template<typename T> void registerEnum()
    {
        registerEnum(QMetaEnum::fromType<T>());
    }
    void registerEnum(const QMetaEnum &metaEnum);
    void registerEnum(const QString &name, const QStringList &keys);

    // Registers a gadget type from its meta-object. A member is optional in
    // requests when the property is read-only or the USER property (values
    // the server owns); every other member is required.
    template<typename T> void registerObject()
    {
        qRegisterMetaType<T>();
        registerObject(T::staticMetaObject);
    }
    // Registers a gadget type and its list type in one call. The list type
    // has a "count" property and invokable get(int) and put(QVariant).
    template<typename ObjectT, typename ListT> void registerObject()
    {
        registerObject<ObjectT>();
        qRegisterMetaType<ListT>();
        registerList(ListT::staticMetaObject, ObjectT::staticMetaObject);
    }
    void registerObject(const QMetaObject &metaObject);
    void registerList(const QMetaObject &listMetaObject, const QMetaObject &elementMetaObject);
    // Registers an object type with a hand-written schema.
    void registerObject(const QString &name, const QVariant &schema);

    void registerMethod(const QString &name, const QString &description, const QVariantMap &params,
                        const QVariantMap &returns, Types::PermissionScope permissionScope,
                        const QString &deprecationInfo = QString());
    void registerNotification(const QString &name, const QString &description, const QVariantMap &params,
                              const QString &deprecationInfo = QString());

    JsonReply *createReply(const QVariantMap &data);
    JsonReply *createAsyncReply(const QString &method);

private:
    QVariant propertySchema(const QMetaProperty &property);
    QVariant typeSchema(QMetaType metaType);

    QVariant packValue(const QVariant &value) const;
    QVariant packProperty(const QMetaProperty &property, const QVariant &value) const;
    QVariant packList(const QMetaObject &metaObject, const void *value) const;
    QVariant unpackValue(QMetaType metaType, const QVariant &value) const;
    QVariant unpackProperty(const QMetaProperty &property, const QVariant &value) const;
    QVariant unpackList(const QMetaObject &metaObject, const QVariant &value) const;
    QVariant unpackSequence(QMetaType metaType, const QVariant &value) const;

    QVariantMap m_enums;
    QVariantMap m_objects;
    QVariantMap m_methods;
    QVariantMap m_notifications;
    // List type name -> its element's meta-object.
    QHash<QString, const QMetaObject *> m_listElements;
};

#endif // JSONHANDLER_H
