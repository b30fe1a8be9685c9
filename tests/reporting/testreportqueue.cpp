// The queue that runs report jobs one at a time, with jobs that do nothing
// but note when they start and, when told, let go of the queue.

#include "reportjob.h"
#include "reportqueue.h"

#include <QPointer>
#include <QtTest>

namespace {

// Records its name in the shared list when the queue starts it. It lets go of the queue only when
// finishNow() is called, or inside start() itself when built with rejectsAtStart.
class ScriptedJob : public ReportJob
{
public:
    ScriptedJob(const QString &name, QStringList *started, bool rejectsAtStart = false)
        : ReportJob(nullptr, ReportServices())
        , m_name(name)
        , m_started(started)
        , m_rejectsAtStart(rejectsAtStart)
    {
    }

    void start() override
    {
        m_started->append(m_name);
        if (m_rejectsAtStart)
            finishNow();
    }

    // Lets go of the queue first and deletes the object later, so the queue can move on while the
    // job still exists. The QPointer checks see the job vanish once the event loop has run.
    void finishNow()
    {
        release();
        deleteLater();
    }

private:
    QString m_name;
    QStringList *m_started;
    bool m_rejectsAtStart;
};

}

class TestReportQueue : public QObject
{
    Q_OBJECT

private slots:
    void sendReportJobsGoBeforeProfileJobs();
    void nextJobStartsAfterTheListenersOfTheLastOne();
    void rejectedJobHoldsNothing();
    void jobGoneWithoutLettingGoFreesTheQueue();
};

// Worked order: "profile running" starts at once on an idle queue. Of the four queued behind it,
// the legacy ones go first in the order they were queued, then the profile ones, which gives the
// expected list.
void TestReportQueue::sendReportJobsGoBeforeProfileJobs()
{
    ReportQueue queue;
    QStringList started;
    QHash<QString, QPointer<ScriptedJob>> jobs;
    const auto queueJob = [&](const QString &name) {
        auto *job = new ScriptedJob(name, &started);
        jobs.insert(name, job);
        // Names beginning with "legacy" go through the send-report queue, all others through the
        // profile queue.
        if (name.startsWith(QLatin1String("legacy")))
            queue.queueLegacyReport(job);
        else
            queue.queueProfileReport(job);
    };

    queueJob(QStringLiteral("profile running"));
    for (const QString &name : { QStringLiteral("profile 1"), QStringLiteral("legacy 1"),
                                 QStringLiteral("profile 2"), QStringLiteral("legacy 2") })
        queueJob(name);
    // Only the first job started synchronously; the other four are waiting.
    QCOMPARE(started, QStringList { QStringLiteral("profile running") });

    const QStringList expected { QStringLiteral("profile running"), QStringLiteral("legacy 1"),
                                 QStringLiteral("legacy 2"), QStringLiteral("profile 1"), QStringLiteral("profile 2") };
    for (int count = 1; count < expected.count(); ++count) {
        // One at a time: nothing else starts while the newest one runs.
        QTest::qWait(20);
        QCOMPARE(started.count(), count);
        QVERIFY(queue.reportBusy());
        // Finishing the newest job is what lets the next one start. QTRY waits because that start
        // may happen on a later event-loop turn.
        jobs.value(started.last())->finishNow();
        QTRY_COMPARE(started.count(), count + 1);
    }
    QCOMPARE(started, expected);
    jobs.value(started.last())->finishNow();
    QTRY_VERIFY(!queue.reportBusy());
    // Every job, the last one included, has been deleted through deleteLater() by this point.
    QTRY_VERIFY(std::all_of(jobs.cbegin(), jobs.cend(), [](const QPointer<ScriptedJob> &job) { return job.isNull(); }));
}

void TestReportQueue::nextJobStartsAfterTheListenersOfTheLastOne()
{
    ReportQueue queue;
    QStringList started;
    auto *first = new ScriptedJob(QStringLiteral("first"), &started);
    queue.queueProfileReport(first);
    queue.queueProfileReport(new ScriptedJob(QStringLiteral("second"), &started));

    first->finishNow();
    // Whoever listened to the first job's reply is still at it on this turn.
    QCOMPARE(started.count(), 1);
    // The queue is already free, yet the second job has not started on this turn.
    QVERIFY(!queue.reportBusy());
    QTRY_COMPARE(started.count(), 2);
    QVERIFY(queue.reportBusy());
}

void TestReportQueue::rejectedJobHoldsNothing()
{
    ReportQueue queue;
    QStringList started;
    // This job calls finishNow() inside start(), so it lets go of the queue before
    // queueLegacyReport() returns.
    queue.queueLegacyReport(new ScriptedJob(QStringLiteral("rejected"), &started, true));
    QVERIFY(!queue.reportBusy());
    // A sendReport() right after one that was turned away runs at once.
    queue.queueLegacyReport(new ScriptedJob(QStringLiteral("next"), &started));
    // Both jobs started synchronously, because the rejected job held the queue for no time at all.
    QCOMPARE(started, (QStringList { QStringLiteral("rejected"), QStringLiteral("next") }));
    QVERIFY(queue.reportBusy());
}

void TestReportQueue::jobGoneWithoutLettingGoFreesTheQueue()
{
    ReportQueue queue;
    QStringList started;
    auto *vanishing = new ScriptedJob(QStringLiteral("vanishing"), &started);
    queue.queueProfileReport(vanishing);
    queue.queueProfileReport(new ScriptedJob(QStringLiteral("waiting"), &started));

    // Deleted directly, with no release() call; the queue is freed all the same, and the waiting
    // job starts once the event loop has run.
    delete vanishing;
    QVERIFY(!queue.reportBusy());
    QTRY_COMPARE(started, (QStringList { QStringLiteral("vanishing"), QStringLiteral("waiting") }));
}

QTEST_GUILESS_MAIN(TestReportQueue)
#include "testreportqueue.moc"
