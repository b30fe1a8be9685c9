#ifndef TYPEDLIST_H
#define TYPEDLIST_H

#include <QList>
#include <QString>
#include <QUuid>

// A list of type descriptions (param, state or action types) that can be
// searched by id or by name. A failed search returns a default constructed
// entry, whose id is null.
template<typename T>
class TypedList : public QList<T>
{
public:
    TypedList() = default;
    TypedList(const QList<T> &other) : QList<T>(other) {}
    TypedList(std::initializer_list<T> entries) : QList<T>(entries) {}

    T findById(const QUuid &id) const
    {
        for (const T &entry : *this) {
            if (entry.id() == id)
                return entry;
        }
        return T();
    }

    T findByName(const QString &name) const
    {
        for (const T &entry : *this) {
            if (entry.name() == name)
                return entry;
        }
        return T();
    }

    bool contains(const QUuid &id) const
    {
        return !findById(id).id().isNull();
    }
};

#endif // TYPEDLIST_H
