#ifndef HTTPREQUEST_H
#define HTTPREQUEST_H

#include <QByteArray>
#include <QList>
#include <QPair>

// One complete HTTP/1.x request as it came off the wire.
struct HttpRequest
{
    QByteArray method;
    QByteArray target;
    QByteArray version;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    // The value of the first header with that name (case-insensitive), empty
    // when there is none.
    QByteArray header(const QByteArray &name) const;
    // Every value of the headers with that name, in order.
    QList<QByteArray> headerValues(const QByteArray &name) const;
    // The target without its query.
    QByteArray path() const;
    // Whether the connection stays open after the response.
    bool keepAlive() const;
};

#endif // HTTPREQUEST_H
