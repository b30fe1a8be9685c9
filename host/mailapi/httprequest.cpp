/*
 * Gives case-insensitive header lookup, the path without its query, and the keep-alive decision
 * for a parsed request.
 */
#include "httprequest.h"

QByteArray HttpRequest::header(const QByteArray &name) const
{
    return headerValues(name).value(0);
}

QList<QByteArray> HttpRequest::headerValues(const QByteArray &name) const
{
    QList<QByteArray> values;
    for (const auto &header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            values.append(header.second);
    }
    return values;
}

QByteArray HttpRequest::path() const
{
    // Without a '?' the whole target is the path; "/a?b=1" gives "/a".
    const int query = target.indexOf('?');
    return query < 0 ? target : target.left(query);
}

// Any "close" token wins. Otherwise HTTP/1.1 stays open by default and HTTP/1.0 only with
// "keep-alive", so "Connection: Keep-Alive, Upgrade" on HTTP/1.0 keeps the connection open.
bool HttpRequest::keepAlive() const
{
    bool close = false;
    bool keepAliveAsked = false;
    for (const QByteArray &value : headerValues("Connection")) {
        for (const QByteArray &option : value.split(',')) {
            const QByteArray token = option.trimmed().toLower();
            close = close || token == "close";
            keepAliveAsked = keepAliveAsked || token == "keep-alive";
        }
    }
    if (close)
        return false;
    return version == "HTTP/1.1" || keepAliveAsked;
}
