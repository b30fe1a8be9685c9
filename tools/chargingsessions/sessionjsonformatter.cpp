/*
 * Converts session maps into one indented JSON array, one object per map, keeping each map's keys
 * and values.
 */
#include "sessionjsonformatter.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

QByteArray SessionJsonFormatter::format(const QList<QVariantMap> &sessions)
{
    QJsonArray array;
    for (const QVariantMap &session : sessions)
        array.append(QJsonObject::fromVariantMap(session));
    return QJsonDocument(array).toJson(QJsonDocument::Indented);
}
