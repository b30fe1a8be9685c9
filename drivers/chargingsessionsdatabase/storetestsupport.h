#ifndef STORETESTSUPPORT_H
#define STORETESTSUPPORT_H

// Waiting helpers for the programs that drive the session store directly.

#include "fetchdatareply.h"
#include "session.h"

#include <QDeadlineTimer>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QtTest>

namespace StoreTestSupport {

inline constexpr int signalTimeout = 5000;

// Waits until the spy holds the given number of recordings, at most
// signalTimeout ms in all.
inline void waitForSignals(QSignalSpy &spy, int count)
{
    QDeadlineTimer deadline(signalTimeout);
    while (spy.count() < count && !deadline.hasExpired())
        spy.wait(int(qMax<qint64>(1, deadline.remainingTime())));
}

// Waits for the reply and reads it inside its finished() slot, since it
// deletes itself afterwards. Requires one completion with the given error,
// and the reply gone on a later turn of the event loop.
inline void fetchSessions(FetchDataReply *reply, QList<Session> *sessions,
                          ChargingSessionsManager::ChargingSessionsError expectedError
                          = ChargingSessionsManager::ChargingSessionsErrorNoError)
{
    QSignalSpy finishedSpy(reply, &FetchDataReply::finished);
    QSignalSpy destroyedSpy(reply, &QObject::destroyed);
    int finishedCount = 0;
    ChargingSessionsManager::ChargingSessionsError error = ChargingSessionsManager::ChargingSessionsErrorNoError;
    const QMetaObject::Connection connection = QObject::connect(reply, &FetchDataReply::finished, reply, [&] {
        ++finishedCount;
        error = reply->error();
        *sessions = reply->sessions();
    });
    waitForSignals(finishedSpy, 1);
    waitForSignals(destroyedSpy, 1);
    QObject::disconnect(connection);
    QCOMPARE(finishedCount, 1);
    QCOMPARE(destroyedSpy.count(), 1);
    QCOMPARE(error, expectedError);
}

// A raw SQLite connection on a store's file, removed again when it goes out of
// scope, also when a check fails half way.
class RawConnection
{
public:
    explicit RawConnection(const QString &path, const QString &name = QStringLiteral("raw-test"))
        : m_name(name)
    {
        m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
        m_db.setDatabaseName(path);
        m_db.open();
    }
    ~RawConnection()
    {
        m_db.close();
        m_db = QSqlDatabase();
        QSqlDatabase::removeDatabase(m_name);
    }
    RawConnection(const RawConnection &) = delete;
    RawConnection &operator=(const RawConnection &) = delete;

    QSqlDatabase database() const { return m_db; }

    bool exec(const QString &statement)
    {
        QSqlQuery query(m_db);
        return query.exec(statement);
    }

    // The first column of every row; a failed statement gives its own text.
    QVariantList column(const QString &statement)
    {
        QSqlQuery query(m_db);
        if (!query.exec(statement))
            return { QStringLiteral("failed: ") + statement };
        QVariantList values;
        while (query.next())
            values << query.value(0);
        return values;
    }

private:
    QString m_name;
    QSqlDatabase m_db;
};

}

// Fetches into sessions and ends the calling test function on a failed check.
#define FETCH(reply, sessions) \
    do { \
        StoreTestSupport::fetchSessions(reply, &sessions); \
        if (QTest::currentTestFailed()) \
            return; \
    } while (false)

#endif // STORETESTSUPPORT_H
