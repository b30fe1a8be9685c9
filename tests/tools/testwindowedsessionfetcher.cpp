/*
 * Checks WindowedSessionFetcher against ServiceStandIn, which answers from generated sessions held
 * in memory and refuses any reply above a set size. The fetcher reaches the service through the
 * Call lambda from caller() and hands each part it gathers to a sink lambda, which here appends
 * parts, counts them or stops the fetch. Each data row compares the fetched ids, in order, with
 * one unlimited select() over the same cars and range, and checks the count the fetcher reports as
 * expected. Other tests cover a refusal no narrower window can avoid, a passed-on service error
 * and a sink that stops.
 */
#include <windowedsessionfetcher.h>

#include <QTest>
#include <QUuid>

#include <algorithm>

namespace {

const QString carA = QStringLiteral("0b6f5a1e-3d2c-4e8f-9a7b-1c2d3e4f5a6b");
const QString carB = QStringLiteral("7e8d9c0b-1a2f-4b3c-8d4e-5f6a7b8c9d0e");
const qint64 firstStart = 1700000000;

// Selects as the sessions service does: the finished sessions that overlap
// the range, each car of the request on its own, newest start first, and
// refuses a reply of more than replyLimit sessions, naming how many.
class ServiceStandIn
{
public:
    explicit ServiceStandIn(const QList<QVariantMap> &sessions, qint64 replyLimit)
        : m_sessions(sessions),
          m_replyLimit(replyLimit)
    {
    }

    WindowedSessionFetcher::Answer call(const QStringList &carThingIds, qint64 start, qint64 end)
    {
        // Counts refused requests too. A refused answer stays unanswered, holds no sessions and
        // names the full count in tooManySessions.
        ++m_calls;
        WindowedSessionFetcher::Answer answer;
        answer.sessions = select(carThingIds, start, end);
        if (answer.sessions.count() > m_replyLimit) {
            answer.tooManySessions = answer.sessions.count();
            answer.sessions.clear();
            return answer;
        }
        answer.answered = true;
        return answer;
    }

    QList<QVariantMap> select(const QStringList &carThingIds, qint64 start, qint64 end) const
    {
        // Spellings that QUuid reads as one id, such as braced upper case, collapse into one
        // entry, kept in first-seen order.
        QList<QUuid> cars;
        for (const QString &car : carThingIds) {
            if (!cars.contains(QUuid::fromString(car)))
                cars.append(QUuid::fromString(car));
        }
        QList<QVariantMap> selected;
        // No car means every car, through one null QUuid that matches any session. Otherwise each
        // car's sessions form a block, with blocks in request order: for {carB, carA, braced carB}
        // that is all of carB newest first, then all of carA.
        for (const QUuid &car : cars.isEmpty() ? QList<QUuid>{QUuid()} : cars) {
            QList<QVariantMap> ofCar;
            for (const QVariantMap &session : m_sessions) {
                const bool carMatches = car.isNull()
                        || car == QUuid::fromString(session.value(QStringLiteral("carThingId")).toString());
                // A session is kept when it overlaps the range, ends included; zero or less means
                // no bound on that side. With start = firstStart + 600060, a session starting at +
                // 598800 ends at + 600600 and is kept; one starting 600 seconds earlier ends at +
                // 600000 and is not.
                if (carMatches && (start <= 0 || value(session, "endTimestamp") >= start)
                        && (end <= 0 || value(session, "startTimestamp") <= end))
                    ofCar.append(session);
            }
            // A stable sort keeps equal starts in stored order, so the expected order is fully
            // fixed even for the tied pairs of sessions().
            std::stable_sort(ofCar.begin(), ofCar.end(), [](const QVariantMap &a, const QVariantMap &b) {
                return value(a, "startTimestamp") > value(b, "startTimestamp");
            });
            selected += ofCar;
        }
        return selected;
    }

    WindowedSessionFetcher::Call caller()
    {
        // Captures this: the ServiceStandIn must outlive every fetch that uses the returned Call.
        return [this](const QStringList &carThingIds, qint64 start, qint64 end) {
            return call(carThingIds, start, end);
        };
    }

    int calls() const { return m_calls; }

private:
    static qint64 value(const QVariantMap &session, const char *key)
    {
        return session.value(QLatin1String(key)).toLongLong();
    }

    QList<QVariantMap> m_sessions;
    qint64 m_replyLimit;
    int m_calls = 0;
};

// count sessions of half an hour, every ten minutes (so each reaches into
// the next windows), alternating between the two cars; every tenth shares
// its start with the one before.
QList<QVariantMap> sessions(int count)
{
    QList<QVariantMap> list;
    for (int index = 0; index < count; ++index) {
        // Indexes 9, 19, 29 and so on reuse the previous start, which belongs to the other car:
        // indexes 8 and 9 both start at firstStart + 4800.
        const qint64 start = firstStart + (index % 10 == 9 ? index - 1 : index) * 600;
        list.append({{QStringLiteral("sessionId"), QString::number(index)},
                     {QStringLiteral("carThingId"), index % 2 == 0 ? carA : carB},
                     {QStringLiteral("startTimestamp"), start},
                     {QStringLiteral("endTimestamp"), start + 1800}});
    }
    return list;
}

QStringList ids(const QList<QVariantMap> &sessions)
{
    QStringList list;
    for (const QVariantMap &session : sessions)
        list.append(session.value(QStringLiteral("sessionId")).toString());
    return list;
}

}

// Fetching in windows gives exactly what one reply would have given, in its
// order, or an error; never a session twice or one lost at a window's edge.
class TestWindowedSessionFetcher : public QObject
{
    Q_OBJECT

private slots:
    void sameAsOneReply_data();
    void sameAsOneReply();
    void tooManyWithinOneSecond();
    void errorsAndStops();
};

void TestWindowedSessionFetcher::sameAsOneReply_data()
{
    QTest::addColumn<QStringList>("cars");
    QTest::addColumn<qint64>("start");
    QTest::addColumn<qint64>("end");
    QTest::addColumn<qint64>("replyLimit");

    const qint64 last = firstStart + 2999 * 600;
    // 3000 sessions fit the limit of 5000 in one reply; the limit of 300 in the next row forces
    // windows.
    QTest::newRow("one reply") << QStringList() << qint64(0) << qint64(0) << qint64(5000);
    QTest::newRow("open range, in windows") << QStringList() << qint64(0) << qint64(0) << qint64(300);
    // Keeps sessions 998 to 2899, 1902 in all, against a limit of 250; session 998 starts before
    // the range but ends inside it.
    QTest::newRow("bounded range, sessions reaching into it")
            << QStringList() << firstStart + 1000 * 600 + 60 << last - 100 * 600 << qint64(250);
    // Each car has 1500 sessions, above the limit of 400, so both cars are split.
    QTest::newRow("cars car after car, one id spelt twice")
            << QStringList{carB, carA, "{" + carB.toUpper() + "}"} << qint64(0) << qint64(0) << qint64(400);
}

void TestWindowedSessionFetcher::sameAsOneReply()
{
    QFETCH(QStringList, cars);
    QFETCH(qint64, start);
    QFETCH(qint64, end);
    QFETCH(qint64, replyLimit);

    ServiceStandIn service(sessions(3000), replyLimit);
    QList<QVariantMap> fetched;
    WindowedSessionFetcher fetcher(service.caller(), [&fetched](const QList<QVariantMap> &part) {
        fetched += part;
        return true;
    });
    QVERIFY2(fetcher.fetch(cars, start, end), qPrintable(fetcher.errorString()));
    const QList<QVariantMap> oneReply = service.select(cars, start, end);
    QCOMPARE(ids(fetched), ids(oneReply));
    // What the service named when it refused the whole request.
    QCOMPARE(fetcher.expectedSessions(), oneReply.count() > replyLimit ? oneReply.count() : qint64(-1));
    // Bounds the number of requests, refused ones included.
    QVERIFY2(service.calls() < 100, qPrintable(QString::number(service.calls())));
}

void TestWindowedSessionFetcher::tooManyWithinOneSecond()
{
    // All twenty sessions share one start and the limit is five, so no window can be narrow
    // enough.
    QList<QVariantMap> crowded = sessions(20);
    for (QVariantMap &session : crowded) {
        session[QStringLiteral("startTimestamp")] = firstStart;
        session[QStringLiteral("endTimestamp")] = firstStart + 1800;
    }
    ServiceStandIn service(crowded, 5);
    WindowedSessionFetcher fetcher(service.caller(), [](const QList<QVariantMap> &) { return true; });
    QVERIFY(!fetcher.fetch({}, 0, firstStart + 3600));
    QCOMPARE(fetcher.errorString(), QStringLiteral("20 sessions start within one second, more than the charging "
                                                   "sessions service sends at once; narrow the query with --car or "
                                                   "a user filter"));
}

// The service's own error is passed on; a sink that stops ends the fetch
// with no error of its own.
void TestWindowedSessionFetcher::errorsAndStops()
{
    int calls = 0;
    WindowedSessionFetcher failing(
            [&calls](const QStringList &, qint64, qint64) {
                // Never answered and always carrying the error text; only the first answer also
                // names 50000 sessions, which expectedSessions must keep.
                WindowedSessionFetcher::Answer answer;
                // Refused as too large first, then failing in the walk.
                answer.tooManySessions = calls++ == 0 ? 50000 : -1;
                answer.errorString = QStringLiteral("The charging sessions service failed: disk I/O error");
                return answer;
            },
            [](const QList<QVariantMap> &) { return true; });
    QVERIFY(!failing.fetch({}, 0, 0));
    QCOMPARE(failing.errorString(), QStringLiteral("The charging sessions service failed: disk I/O error"));
    QCOMPARE(failing.expectedSessions(), qint64(50000));

    ServiceStandIn service(sessions(3000), 300);
    int parts = 0;
    // Returns true for the first part and false for the second, so the fetch ends after exactly
    // two parts.
    WindowedSessionFetcher stopped(service.caller(), [&parts](const QList<QVariantMap> &) { return ++parts < 2; });
    QVERIFY(!stopped.fetch({}, 0, 0));
    QCOMPARE(parts, 2);
    QCOMPARE(stopped.errorString(), QString());
}

QTEST_GUILESS_MAIN(TestWindowedSessionFetcher)

#include "testwindowedsessionfetcher.moc"
