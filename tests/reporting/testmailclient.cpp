/*
 * Tests the mail client against a local HTTP mail API server that spools each accepted message
 * into a directory and names that directory in its messageSpooled signal. Most tests start a
 * server, point a MailClient at it, send mails with CSV attachments, and then inspect either the
 * spooled files or the reply's error and HTTP status. The client's account comes either from
 * compiled-in defaults or from a deployment file in the settings directory; init and cleanup
 * delete that file and make fresh spool directories, so each test starts from the defaults.
 * LogRecorder captures the plugin's log lines, so tests can check what is announced and that no
 * key ever appears in them.
 */
#include "mailapideployment.h"
#include "mailapiserver.h"
#include "mailclient.h"
#include "zenqosettings.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Serves both as the credential the default server expects and as the source of the expected Basic
// header; the part after the colon is treated as the key that must never be logged.
const QString compiledCredential = QStringLiteral(ZENQO_MAILAPI_CREDENTIAL);
// The non-ASCII sender name and subject check that UTF-8 arrives intact in the spooled files.
const QString reporterName = QStringLiteral("Garage Süd");
const QStringList recipients = {QStringLiteral("fleet@example.test"), QStringLiteral("accounting@example.test"),
                                QStringLiteral("owner@example.test")};
const QString subject = QStringLiteral("Ladeberichte März");
const QString text = QStringLiteral("Die Berichte im Anhang.\nGrüße");

// The account a deployment file names in these tests; the compiled credential
// is refused by its stand-ins, so a delivered mail proves the file was used.
const QString fileDomain = QStringLiteral("billing.example.test");
const QString fileSender = QStringLiteral("reports@billing.example.test");
const QString fileCredential = QStringLiteral("billing:file-only-key-4d1e");

QByteArray readFile(const QString &path)
{
    QFile file(path);
    // The marker names the missing path, so a failed comparison shows which file was absent.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing " + path.toUtf8() + ">");
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    // Succeeds only if every byte was written.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

QString deploymentFilePath()
{
    // The settings path depends on the organization name set in initTestCase, so the file never
    // lands in real settings.
    return QDir(ZenqoSettings::settingsPath()).filePath(MailApiDeployment::fileName());
}

// The file as an administrator would write it, leaving out the key `omit`.
QByteArray deploymentFileText(const QString &baseUrl, const QString &omit = QString())
{
    const QList<QPair<QString, QString>> values = {{QStringLiteral("baseUrl"), baseUrl},
                                                   {QStringLiteral("domain"), fileDomain},
                                                   {QStringLiteral("sender"), fileSender},
                                                   {QStringLiteral("credential"), fileCredential}};
    // Every generated file starts with a comment line, so the file can be accepted only if comment
    // lines are skipped.
    QByteArray text = "# mail API account of this installation\n";
    for (const auto &value : values) {
        // Example: omit = "domain" gives the comment plus three key=value lines.
        if (value.first != omit)
            text += value.first.toUtf8() + '=' + value.second.toUtf8() + '\n';
    }
    return text;
}

bool writeDeploymentFile(const QByteArray &content, mode_t mode)
{
    // The mode is set with chmod after writing, so the umask cannot change the permissions that
    // the refusal rows depend on.
    return writeFile(deploymentFilePath(), content) && ::chmod(QFile::encodeName(deploymentFilePath()).constData(), mode) == 0;
}

// Keeps the messages of the plugin's logging category while it lives, and
// passes every message on, so QTest::ignoreMessage() still works.
class LogRecorder
{
public:
    struct Line {
        QtMsgType type;
        QString text;
    };

    LogRecorder()
    {
        // The static pointer holds only the latest recorder, so only one may exist at a time.
        s_recorder = this;
        m_previous = qInstallMessageHandler(&LogRecorder::record);
    }
    ~LogRecorder()
    {
        // The handler is restored before the pointer is cleared, so record never runs with a null
        // recorder.
        qInstallMessageHandler(m_previous);
        s_recorder = nullptr;
    }

    QStringList lines(QtMsgType type) const
    {
        QStringList result;
        for (const Line &line : m_lines) {
            if (line.type == type)
                result.append(line.text);
        }
        return result;
    }

    bool mentions(const QString &text) const
    {
        // Searches lines of every type, e.g. to prove a key appears in no log line at all.
        return std::any_of(m_lines.cbegin(), m_lines.cend(), [&text](const Line &line) { return line.text.contains(text); });
    }

private:
    static void record(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        // Only ChargingSessions lines are kept, but every message is still passed on, so normal
        // output and ignoreMessage keep working.
        if (context.category && qstrcmp(context.category, "ChargingSessions") == 0)
            s_recorder->m_lines.append({type, message});
        s_recorder->m_previous(type, context, message);
    }

    static LogRecorder *s_recorder;
    QtMessageHandler m_previous = nullptr;
    QList<Line> m_lines;
};

LogRecorder *LogRecorder::s_recorder = nullptr;

}

class TestMailClient : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void sendsOneMailWithAllParts_data();
    void sendsOneMailWithAllParts();
    void compiledCredentialIsKeptInPieces();
    void boundaryNeedsNoQuoting();
    void refusedMailIsANetworkError_data();
    void refusedMailIsANetworkError();
    void stalledServiceEndsInTimeout();
    void usesPrivateDeploymentFile_data();
    void usesPrivateDeploymentFile();
    void refusesDeploymentFile_data();
    void refusesDeploymentFile();

private:
    QString spoolPath(const QString &name) const;

    QTemporaryDir m_attachments;
    QString m_smallReport;
    QString m_largeReport;
    std::unique_ptr<QTemporaryDir> m_spools;
};

void TestMailClient::initTestCase()
{
    // This name decides the settings path, which is created here so the deployment file can be
    // written into it.
    QCoreApplication::setOrganizationName(QStringLiteral("zenqo-test"));
    QVERIFY(QDir().mkpath(ZenqoSettings::settingsPath()));
    QVERIFY(m_attachments.isValid());

    m_smallReport = m_attachments.filePath(QStringLiteral("sessions-2024-05.csv"));
    // CRLF line ends and a quoted field check that attachments come through byte for byte.
    QVERIFY(writeFile(m_smallReport, QStringLiteral("Wallbox;Süd;12,5\r\n\"quoted;field\";0\r\n").toUtf8()));
    // Large enough that the body is streamed from the file in many pieces.
    QByteArray large;
    for (int line = 0; large.size() < 400 * 1024; ++line)
        large += "session;" + QByteArray::number(line) + ";" + QByteArray::number(line * 0.37, 'f', 4) + "\n";
    // The space in the name checks that attachment names with spaces arrive unchanged.
    m_largeReport = m_attachments.filePath(QStringLiteral("sessions 2024-06.csv"));
    QVERIFY(writeFile(m_largeReport, large));
}

void TestMailClient::init()
{
    QFile::remove(deploymentFilePath());
    // A new spool directory per test, so spooled mails never carry over from one test to the next.
    m_spools = std::make_unique<QTemporaryDir>();
    QVERIFY(m_spools->isValid());
}

void TestMailClient::cleanup()
{
    QFile::remove(deploymentFilePath());
    m_spools.reset();
}

QString TestMailClient::spoolPath(const QString &name) const
{
    return m_spools->filePath(name);
}

void TestMailClient::sendsOneMailWithAllParts_data()
{
    QTest::addColumn<QStringList>("attachments");
    QTest::addColumn<QStringList>("expectedFiles");

    const QString small = QFileInfo(m_smallReport).fileName();
    const QString large = QFileInfo(m_largeReport).fileName();
    QTest::newRow("no attachment") << QStringList() << QStringList();
    // Attachments must arrive in the order given, not sorted.
    QTest::newRow("two files in order") << QStringList{m_largeReport, m_smallReport} << QStringList{large, small};
    // A file URL is accepted, and only the plain file name reaches the mail.
    QTest::newRow("file URL") << QStringList{QStringLiteral("file://") + m_smallReport} << QStringList{small};
    // A missing file is dropped without failing the mail, and the remaining attachments keep their
    // order.
    QTest::newRow("missing file left out")
            << QStringList{m_smallReport, m_attachments.filePath(QStringLiteral("gone.csv")), m_largeReport}
            << QStringList{small, large};
}

void TestMailClient::sendsOneMailWithAllParts()
{
    QFETCH(QStringList, attachments);
    QFETCH(QStringList, expectedFiles);

    // The server expects the compiled-in domain and credential, which a client with no deployment
    // file presents.
    MailApiServer server(MailApiDeployment().domain(), compiledCredential, spoolPath(QStringLiteral("spool")));
    QVERIFY2(server.listen(), qPrintable(server.errorString()));
    QSignalSpy spooled(&server, &MailApiServer::messageSpooled);
    MailClient client(server.baseUrl());

    std::unique_ptr<QNetworkReply> reply(client.sendEmail(reporterName, recipients, subject, text, attachments));
    QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 10000);
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    QCOMPARE(spooled.count(), 1);

    // The signal's first argument is the directory of the spooled message.
    const QDir mail(spooled.first().first().toString());
    QCOMPARE(readFile(mail.filePath(QStringLiteral("from"))),
             QString(reporterName + QStringLiteral(" <") + client.deployment().sender() + QLatin1Char('>')).toUtf8());
    // The to file lists recipients one per line, each ending with a newline.
    QCOMPARE(readFile(mail.filePath(QStringLiteral("to"))), recipients.join(QLatin1Char('\n')).toUtf8() + '\n');
    QCOMPARE(readFile(mail.filePath(QStringLiteral("subject"))), subject.toUtf8());
    QCOMPARE(readFile(mail.filePath(QStringLiteral("text"))), text.toUtf8());

    // message.json lists the attachments in order, each with its name, content type and file
    // inside the spool directory.
    const QJsonArray spooledAttachments =
            QJsonDocument::fromJson(readFile(mail.filePath(QStringLiteral("message.json")))).object().value(QStringLiteral("attachments")).toArray();
    QCOMPARE(spooledAttachments.count(), expectedFiles.count());
    for (int index = 0; index < expectedFiles.count(); ++index) {
        const QJsonObject attachment = spooledAttachments.at(index).toObject();
        QCOMPARE(attachment.value(QStringLiteral("fileName")).toString(), expectedFiles.at(index));
        QCOMPARE(attachment.value(QStringLiteral("contentType")).toString(), QStringLiteral("text/csv"));
        QCOMPARE(readFile(mail.filePath(attachment.value(QStringLiteral("file")).toString())),
                 readFile(m_attachments.filePath(expectedFiles.at(index))));
    }
}

void TestMailClient::compiledCredentialIsKeptInPieces()
{
    LogRecorder log;
    MailClient client;
    // With no deployment file present, the client reports the compiled-in defaults as its source.
    QCOMPARE(client.deployment().source(), QStringLiteral("compiled-in defaults"));
    QCOMPARE(client.deployment().authorizationHeader(), "Basic " + compiledCredential.toUtf8().toBase64());

    const QStringList infoLines = log.lines(QtInfoMsg);
    // Exactly one info line announces which account source was chosen.
    QCOMPARE(infoLines.count(), 1);
    QVERIFY2(infoLines.first().contains(QStringLiteral("compiled-in defaults")), qPrintable(infoLines.first()));
    QVERIFY(!log.mentions(compiledCredential.section(QLatin1Char(':'), 1)));

    // Neither the whole credential nor its key may be found in the library as given.
    const QByteArray library = readFile(QStringLiteral(ZENQO_CHARGINGSESSIONS_LIBRARY));
    // The size check makes sure the library was actually read; readFile's short marker would
    // otherwise pass the contains checks trivially.
    QVERIFY(library.size() > 100000);
    QVERIFY(!library.contains(compiledCredential.toUtf8()));
    QVERIFY(!library.contains(compiledCredential.section(QLatin1Char(':'), 1).toUtf8()));
}

void TestMailClient::boundaryNeedsNoQuoting()
{
    // The stand-in refuses an unquoted boundary that would need quotes, as a
    // strict server does; a boundary that only sometimes holds such a
    // character shows within a few mails.
    MailApiServer server(MailApiDeployment().domain(), compiledCredential, spoolPath(QStringLiteral("spool")));
    QVERIFY2(server.listen(), qPrintable(server.errorString()));
    QSignalSpy spooled(&server, &MailApiServer::messageSpooled);
    MailClient client(server.baseUrl());
    // Twelve mails produce twelve boundaries, each of which must be accepted.
    for (int mail = 0; mail < 12; ++mail) {
        std::unique_ptr<QNetworkReply> reply(client.sendEmail(reporterName, recipients, subject, text, {m_smallReport}));
        QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 10000);
        QCOMPARE(reply->error(), QNetworkReply::NoError);
    }
    QCOMPARE(spooled.count(), 12);
}

void TestMailClient::refusedMailIsANetworkError_data()
{
    QTest::addColumn<QString>("serverCredential");
    QTest::addColumn<int>("failureStatus");
    QTest::addColumn<int>("expectedStatus");

    // Here the 401 comes from the credential mismatch, not from a forced failure status.
    QTest::newRow("wrong credential") << QStringLiteral("api:some-other-key") << 0 << 401;
    // The credential is right, but the server is set to answer 503.
    QTest::newRow("service failure") << compiledCredential << 503 << 503;
}

void TestMailClient::refusedMailIsANetworkError()
{
    QFETCH(QString, serverCredential);
    QFETCH(int, failureStatus);
    QFETCH(int, expectedStatus);

    MailApiServer server(MailApiDeployment().domain(), serverCredential, spoolPath(QStringLiteral("spool")));
    QVERIFY2(server.listen(), qPrintable(server.errorString()));
    server.setFailureStatus(failureStatus);
    QSignalSpy spooled(&server, &MailApiServer::messageSpooled);
    MailClient client(server.baseUrl());

    std::unique_ptr<QNetworkReply> reply(client.sendEmail(reporterName, recipients, subject, text, {m_smallReport}));
    QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 10000);
    // An HTTP error status must surface as a reply error, and nothing may be spooled.
    QVERIFY(reply->error() != QNetworkReply::NoError);
    QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), expectedStatus);
    QCOMPARE(spooled.count(), 0);
}

void TestMailClient::stalledServiceEndsInTimeout()
{
    MailApiServer server(MailApiDeployment().domain(), compiledCredential, spoolPath(QStringLiteral("spool")));
    QVERIFY2(server.listen(), qPrintable(server.errorString()));
    server.setStalled(true);
    QSignalSpy received(&server, &MailApiServer::requestReceived);
    MailClient client(server.baseUrl());
    // The default transfer timeout is 60000 ms.
    QCOMPARE(client.transferTimeout(), 60000);
    client.setTransferTimeout(300);
    // A zero timeout is rejected with a warning, and the earlier 300 ms stays in force.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Ignoring the mail transfer timeout 0 ms")));
    client.setTransferTimeout(0);
    QCOMPARE(client.transferTimeout(), 300);

    QElapsedTimer elapsed;
    elapsed.start();
    std::unique_ptr<QNetworkReply> reply(client.sendEmail(reporterName, recipients, subject, text, {m_largeReport}));
    QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 10000);
    QVERIFY(reply->error() != QNetworkReply::NoError);
    // The single request shows that the client does not retry after the timeout.
    QCOMPARE(received.count(), 1);
    // With a 300 ms timeout, the request must end well within 5 s, far below the 60 s default.
    QVERIFY2(elapsed.elapsed() < 5000, qPrintable(QString::number(elapsed.elapsed())));
}

void TestMailClient::usesPrivateDeploymentFile_data()
{
    QTest::addColumn<bool>("givenBaseAddress");

    QTest::newRow("address from the file") << false;
    QTest::newRow("address given to the client") << true;
}

void TestMailClient::usesPrivateDeploymentFile()
{
    QFETCH(bool, givenBaseAddress);

    MailApiServer fileServer(fileDomain, fileCredential, spoolPath(QStringLiteral("file")));
    QVERIFY2(fileServer.listen(), qPrintable(fileServer.errorString()));
    MailApiServer givenServer(fileDomain, fileCredential, spoolPath(QStringLiteral("given")));
    QVERIFY2(givenServer.listen(), qPrintable(givenServer.errorString()));
    // Both servers accept the same account; only the expected one may spool, so the base address
    // given to the client takes precedence over the file's, while the file still supplies the
    // account.
    MailApiServer &expectedServer = givenBaseAddress ? givenServer : fileServer;
    QSignalSpy spooled(&expectedServer, &MailApiServer::messageSpooled);

    // A trailing slash on the base address must not end up in the path.
    QVERIFY(writeDeploymentFile(deploymentFileText(fileServer.baseUrl().toString() + QLatin1Char('/')), 0600));
    LogRecorder log;
    std::unique_ptr<MailClient> client = givenBaseAddress ? std::make_unique<MailClient>(givenServer.baseUrl())
                                                          : std::make_unique<MailClient>();
    // When the file is used, its path becomes the reported source.
    QCOMPARE(client->deployment().source(), deploymentFilePath());
    QCOMPARE(client->deployment().sender(), fileSender);

    std::unique_ptr<QNetworkReply> reply(client->sendEmail(reporterName, recipients, subject, text, {m_smallReport}));
    QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 10000);
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    QCOMPARE(spooled.count(), 1);
    QCOMPARE(readFile(QDir(spooled.first().first().toString()).filePath(QStringLiteral("from"))),
             QString(reporterName + QStringLiteral(" <") + fileSender + QLatin1Char('>')).toUtf8());

    const QStringList infoLines = log.lines(QtInfoMsg);
    QCOMPARE(infoLines.count(), 1);
    // The single info line must name the file, the domain and the base address actually used.
    QVERIFY2(infoLines.first().contains(deploymentFilePath()) && infoLines.first().contains(fileDomain)
                     && infoLines.first().contains(expectedServer.baseUrl().toString()),
             qPrintable(infoLines.first()));
    QVERIFY(!log.mentions(fileCredential.section(QLatin1Char(':'), 1)));
}

void TestMailClient::refusesDeploymentFile_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("foreignOwner");
    QTest::addColumn<QString>("reason");

    const QString baseUrl = QStringLiteral("http://127.0.0.1:9");
    const QByteArray complete = deploymentFileText(baseUrl);
    // Any read or write access for group or others causes the file to be refused.
    QTest::newRow("group and others can read") << complete << 0644 << false << QStringLiteral("permissions 0644");
    QTest::newRow("group can read") << complete << 0640 << false << QStringLiteral("permissions 0640");
    QTest::newRow("others can write") << complete << 0602 << false << QStringLiteral("permissions 0602");
    // Changing the owner needs root; the test slot skips this row otherwise.
    QTest::newRow("owned by another user") << complete << 0600 << true << QStringLiteral("owned by user id 65534");
    // One row per required key, each with a file that lacks only that key.
    for (const QString &key : {QStringLiteral("baseUrl"), QStringLiteral("domain"), QStringLiteral("sender"), QStringLiteral("credential")})
        QTest::newRow(qPrintable(QStringLiteral("no ") + key)) << deploymentFileText(baseUrl, key) << 0600 << false << QStringLiteral("lacks a value for ") + key;
    QTest::newRow("base address not http")
            << deploymentFileText(QStringLiteral("ftp://127.0.0.1/")) << 0600 << false << QStringLiteral("baseUrl is not an http or https address");
    // The Basic credential must not cross the network in clear.
    QTest::newRow("http to another host")
            << deploymentFileText(QStringLiteral("http://mail.example.test/")) << 0600 << false
            << QStringLiteral("baseUrl uses http to mail.example.test, which is not this machine");
    // Loopback must be judged on the whole host name, not on a prefix that merely looks like an
    // address.
    QTest::newRow("http to a name that only starts like loopback")
            << deploymentFileText(QStringLiteral("http://127.0.0.1.example.test/")) << 0600 << false
            << QStringLiteral("baseUrl uses http to 127.0.0.1.example.test");
    // A credential without the user:key form is refused.
    QTest::newRow("credential without user")
            << QByteArray(complete).replace(fileCredential.toUtf8(), "only-a-key") << 0600 << false << QStringLiteral("user:key");
    // An unquoted comma makes a value more than one text, so the file is refused.
    QTest::newRow("unquoted comma") << QByteArray(complete).replace(fileSender.toUtf8(), "a@b.test, c@d.test") << 0600 << false
                                    << QStringLiteral("value of sender is not one text");
}

void TestMailClient::refusesDeploymentFile()
{
    QFETCH(QByteArray, content);
    QFETCH(int, mode);
    QFETCH(bool, foreignOwner);
    QFETCH(QString, reason);

    // The mode is set before any chown, so the ownership row tests ownership alone.
    QVERIFY(writeDeploymentFile(content, mode_t(mode)));
    if (foreignOwner) {
        if (::geteuid() != 0)
            QSKIP("Only root can give the file to another user");
        // A group id of -1 leaves the file's group unchanged.
        QCOMPARE(::chown(QFile::encodeName(deploymentFilePath()).constData(), 65534, gid_t(-1)), 0);
    }

    LogRecorder log;
    // The warning must name the file, then the reason, then the fallback to compiled-in defaults;
    // escaping keeps path and reason characters literal in the pattern.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QRegularExpression::escape(deploymentFilePath()) + QStringLiteral(".*")
                                                          + QRegularExpression::escape(reason) + QStringLiteral(".*compiled-in defaults")));
    MailClient client;
    // A default-built deployment holds the compiled values, so each field can be compared one by
    // one.
    const MailApiDeployment compiled;
    QCOMPARE(client.deployment().source(), compiled.source());
    QCOMPARE(client.deployment().baseAddress(), compiled.baseAddress());
    QCOMPARE(client.deployment().domain(), compiled.domain());
    QCOMPARE(client.deployment().sender(), compiled.sender());
    QCOMPARE(client.deployment().authorizationHeader(), compiled.authorizationHeader());
    // Even the key of a refused file must not appear in any log line.
    QVERIFY(!log.mentions(fileCredential.section(QLatin1Char(':'), 1)));
}

QTEST_GUILESS_MAIN(TestMailClient)
#include "testmailclient.moc"
