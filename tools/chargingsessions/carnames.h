#ifndef CARNAMES_H
#define CARNAMES_H

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

// The names of the cars that sessions name, for telling a person which car
// names the tool knows when one of theirs matches none.
class CarNames
{
public:
    // In order of name, each once (without regard to case).
    static QStringList of(const QList<QVariantMap> &sessions);

    // Empty when every one of the names matches a car of the sessions;
    // otherwise a usage error that lists the cars there are.
    static QString unknownNameError(const QStringList &names, const QList<QVariantMap> &sessions);
};

#endif // CARNAMES_H
