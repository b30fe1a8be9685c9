#ifndef JSONREPLY_H
#define JSONREPLY_H

#include <QObject>
#include <QTimer>
#include <QVariantMap>

class JsonHandler;

// The answer of a JSON-RPC handler method. A synchronous reply carries its
// data from the start. An asynchronous reply is returned empty; the handler
// later sets its data and emits finished() exactly once.
//
// Replies are children of their handler. The server deletes a reply once it
// has answered it; a reply that timed out stays alive until it finishes (or
// its handler goes away), so a late finished() from the handler never touches
// a deleted object.
class JsonReply : public QObject
{
    Q_OBJECT
public:
    enum Type {
        TypeSync,
        TypeAsync
    };
    Q_ENUM(Type)

    JsonReply(Type type, JsonHandler *handler, const QString &method, const QVariantMap &data = QVariantMap());

    Type type() const;
    JsonHandler *handler() const;
    QString method() const;

    QVariantMap data() const;
    void setData(const QVariantMap &data);

    // Set by the host for replies that must fail the call itself, not by
    // plugins: their failures travel inside the data.
    bool isError() const;
    QString errorText() const;
    void setError(const QString &errorText);

    // Starts the bounded wait of an asynchronous reply; timedOut() is emitted
    // when finished() has not come within the given time.
    void startWait(int timeoutMs);
    bool isFinished() const;
    bool hasTimedOut() const;

signals:
    void finished();
    void timedOut();

private:
    void onFinished();
    void onWaitExpired();

    Type m_type;
    JsonHandler *m_handler;
    QString m_method;
    QVariantMap m_data;
    QString m_errorText;
    bool m_error = false;
    bool m_finished = false;
    bool m_timedOut = false;
    QTimer m_waitTimer;
};

#endif // JSONREPLY_H
