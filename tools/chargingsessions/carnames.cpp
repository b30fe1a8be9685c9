/*
 * Collects the distinct car names of sessions and checks names a person gave against them,
 * ignoring case in both.
 */
#include "carnames.h"

#include <algorithm>

QStringList CarNames::of(const QList<QVariantMap> &sessions)
{
    QStringList names;
    for (const QVariantMap &session : sessions) {
        const QString name = session.value(QStringLiteral("carName")).toString();
        // The first spelling seen wins over later ones that differ only in case; a session without
        // a car name adds nothing.
        if (!name.isEmpty() && !names.contains(name, Qt::CaseInsensitive))
            names.append(name);
    }
    std::sort(names.begin(), names.end(), [](const QString &a, const QString &b) {
        return a.compare(b, Qt::CaseInsensitive) < 0;
    });
    return names;
}

QString CarNames::unknownNameError(const QStringList &names, const QList<QVariantMap> &sessions)
{
    const QStringList known = of(sessions);
    for (const QString &name : names) {
        if (known.contains(name, Qt::CaseInsensitive))
            continue;
        // Only the first unknown name is reported; the names after it are not checked.
        if (known.isEmpty())
            return QStringLiteral("--car \"%1\" matches no car: no session names a car yet").arg(name);
        return QStringLiteral("--car \"%1\" matches no car; the cars of the sessions are \"%2\"")
                .arg(name, known.join(QStringLiteral("\", \"")));
    }
    return QString();
}
