/*
 * Tests MailApiServer, an HTTP endpoint that accepts multipart mail posts and writes each accepted
 * message into a numbered spool directory. The server is tested both in process and as a separate
 * program. init builds a fresh temporary directory and server before each test function, and
 * cleanup destroys both, so every test starts with an empty spool whose numbering begins at
 * 000001. Well-formed requests go through QNetworkAccessManager, and raw QTcpSocket writes are
 * used where splitting, pipelining, framing, stalls or buffering matter. The anonymous-namespace
 * helpers build credentials, multipart bodies and raw requests, and pull status codes out of
 * response streams. Assertions check spooled files, the messageSpooled and requestReceived
 * signals, and the server's connection count.
 */
#include "mailapiserver.h"

#include <QDir>
#include <QFile>
#include <QHttpMultiPart>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// Forms the path /v3/<domain>/messages and is expected as the suffix of each returned message id.
const QString domain = QStringLiteral("reports.example.test");
// User and key joined by a colon; the rows with a swapped order or another key expect 401, so both
// halves must match in this order.
const QString credential = QStringLiteral("api:key-7f3a9c");
// Sent as the from field and compared byte for byte with the spooled from file.
const QByteArray reportSender = "Charging reports <reports@reports.example.test>";

// Base64 of the UTF-8 bytes, prefixed with the scheme; for example "a:b" gives "Basic YTpi".
QByteArray basicAuthorization(const QString &userAndKey)
{
    return "Basic " + userAndKey.toUtf8().toBase64();
}

// Returns a marker naming the path instead of empty bytes, so a failed QCOMPARE shows which file
// was missing rather than an empty value.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing " + path.toUtf8() + ">");
}

// The name is inserted between quotes without escaping, so callers pass only plain names.
void addField(QHttpMultiPart *multiPart, const QByteArray &name, const QByteArray &value)
{
    QHttpPart part;
    part.setHeader(QNetworkRequest::ContentDispositionHeader, "form-data; name=\"" + name + "\"");
    part.setBody(value);
    multiPart->append(part);
}

// A body part of a hand-written multipart body.
QByteArray formPart(const QByteArray &boundary, const QByteArray &disposition, const QByteArray &body)
{
    // The trailing CRLF belongs to the delimiter of the next boundary line; formPart("XyZ",
    // "name=\"to\"", "a") yields "--XyZ\r\nContent-Disposition: form-data;
    // name=\"to\"\r\n\r\na\r\n".
    return "--" + boundary + "\r\nContent-Disposition: form-data; " + disposition + "\r\n\r\n" + body + "\r\n";
}

// Builds a minimal valid message with from, to, subject and text; skip drops fields by name to
// make the missing-field cases. For boundary XyZ the closing delimiter "--XyZ--\r\n" is 9 bytes,
// which the missing-closing-boundary row cuts off.
QByteArray formBody(const QByteArray &boundary, const QList<QByteArray> &skip = {})
{
    const QList<QPair<QByteArray, QByteArray>> fields = {
        {"from", reportSender}, {"to", "a@example.test"}, {"subject", "Report"}, {"text", "See attachment."}};
    QByteArray body;
    for (const auto &field : fields) {
        if (!skip.contains(field.first))
            body += formPart(boundary, "name=\"" + field.first + "\"", field.second);
    }
    return body + "--" + boundary + "--\r\n";
}

// Content-Length is taken from the actual body size, so framing is exact. Each extra header must
// end in its own CRLF, because the blank line follows directly. The boundary is fixed at XyZ, so
// the body must be built with that boundary.
QByteArray postRequest(const QByteArray &path, const QByteArray &body, const QByteArray &extraHeaders = QByteArray())
{
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
           "Authorization: " + basicAuthorization(credential) + "\r\n"
           "Content-Type: multipart/form-data; boundary=XyZ\r\n"
           "Content-Length: " + QByteArray::number(body.size()) + "\r\n" + extraHeaders + "\r\n" + body;
}

// Collects the code of each "HTTP/1.1 NNN " match in stream order, including an interim 100
// Continue. Latin-1 conversion keeps one character per byte, so binary bytes cannot break the
// scan.
QList<int> statusCodes(const QByteArray &responses)
{
    QList<int> codes;
    static const QRegularExpression statusLine(QStringLiteral("HTTP/1\\.1 (\\d{3}) "));
    auto matches = statusLine.globalMatch(QString::fromLatin1(responses));
    while (matches.hasNext())
        codes.append(matches.next().captured(1).toInt());
    return codes;
}

}

// QtTest runs each private slot as a test. A slot ending in _data supplies the rows for its
// namesake, and init and cleanup run around every test function.
class TestMailApi : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void spoolsReportMailExactly_data();
    void spoolsReportMailExactly();
    void refusesBadRequests_data();
    void refusesBadRequests();
    void handlesSplitAndPipelinedRequests_data();
    void handlesSplitAndPipelinedRequests();
    void answersExpectContinue();
    void refusesBrokenFraming_data();
    void refusesBrokenFraming();
    void failureAndStallSwitches();
    void idleDeadlineSparesStalledRequests();
    void closingIsBounded();
    void connectionsBeyondTheCapAreRefused();
    void programServesAndSpools();
    void programRefusesBadOptions_data();
    void programRefusesBadOptions();

private:
    // Without a boundary for the Content-Type, Qt writes the header itself, quoting its own.
    QNetworkReply *postMail(QHttpMultiPart *multiPart, const QByteArray &contentTypeBoundary = QByteArray());
    QByteArray exchangeRaw(const QList<QByteArray> &chunks);
    bool connectSocket(QTcpSocket *socket);
    QStringList spooledDirectories() const;

    // Owns the temporary directory that holds the spool, the attachment sources and the program
    // spools; it is recreated for each test.
    std::unique_ptr<QTemporaryDir> m_directory;
    std::unique_ptr<MailApiServer> m_server;
    // Shared by all tests; each reply is owned by the test through a unique_ptr.
    QNetworkAccessManager m_network;
};

void TestMailApi::init()
{
    // A new directory per test keeps spool numbering and contents independent between tests.
    m_directory = std::make_unique<QTemporaryDir>();
    m_server = std::make_unique<MailApiServer>(domain, credential, m_directory->filePath(QStringLiteral("spool")));
    // A listen failure ends the test here and reports the server's own error string.
    QVERIFY2(m_server->listen(), qPrintable(m_server->errorString()));
}

void TestMailApi::cleanup()
{
    // The server is destroyed before the directory holding its spool is removed.
    m_server.reset();
    m_directory.reset();
}

// Posts with a Basic credential, as the plugin's mail client does, and the
// boundary in the Content-Type as given.
QNetworkReply *TestMailApi::postMail(QHttpMultiPart *multiPart, const QByteArray &contentTypeBoundary)
{
    // The reply takes ownership of multiPart through setParent, so the parts and their body
    // devices are deleted together with the reply.
    QNetworkRequest request(m_server->messagesUrl());
    request.setRawHeader("Authorization", basicAuthorization(credential));
    if (!contentTypeBoundary.isEmpty())
        request.setRawHeader("Content-Type", "multipart/form-data; boundary=" + contentTypeBoundary);
    QNetworkReply *reply = m_network.post(request, multiPart);
    multiPart->setParent(reply);
    return reply;
}

// Writes the chunks one by one, letting each arrive on its own, and returns
// everything the server sent until it closed the connection.
QByteArray TestMailApi::exchangeRaw(const QList<QByteArray> &chunks)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, m_server->port());
    if (!socket.waitForConnected(5000))
        return "<no connection>";
    QByteArray received;
    // qWait and qWaitFor spin the event loop, so answers to earlier chunks are collected while
    // later chunks are still being written.
    QObject::connect(&socket, &QTcpSocket::readyRead, &socket, [&]() { received += socket.readAll(); });
    for (const QByteArray &chunk : chunks) {
        // Stops writing once the server has closed, for example after it answered a framing error.
        if (socket.state() != QAbstractSocket::ConnectedState)
            break;
        socket.write(chunk);
        socket.flush();
        QTest::qWait(2);
    }
    // Returns only after the server closes; a test therefore needs Connection: close or an error
    // that ends the connection. The marker makes the comparison fail visibly instead of hanging.
    if (!QTest::qWaitFor([&]() { return socket.state() == QAbstractSocket::UnconnectedState; }, 5000))
        return received + "<still open>";
    return received;
}

bool TestMailApi::connectSocket(QTcpSocket *socket)
{
    socket->connectToHost(QHostAddress::LocalHost, m_server->port());
    // The generous timeout covers slow test machines; the socket is left connected for the caller.
    return socket->waitForConnected(30000);
}

QStringList TestMailApi::spooledDirectories() const
{
    // Includes hidden entries, so a test expecting an empty spool also catches dot-named
    // directories.
    return QDir(m_server->spoolDirectory()).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
}

void TestMailApi::spoolsReportMailExactly_data()
{
    // An empty contentTypeBoundary leaves Content-Type to Qt, and an empty boundary lets Qt choose
    // its own.
    QTest::addColumn<QByteArray>("contentTypeBoundary");
    QTest::addColumn<QByteArray>("boundary");
    QTest::newRow("bare boundary of letters and digits, as the plugin sets it")
            << QByteArray("J2mQx7Lr0aZk4WcT9bYe1NhUq5GdPo8V") << QByteArray("J2mQx7Lr0aZk4WcT9bYe1NhUq5GdPo8V");
    QTest::newRow("quoted boundary, as Qt sets it") << QByteArray() << QByteArray();
    // A slash, plus sign, equals sign and question mark are MIME special characters, so the header
    // must quote this boundary while the body uses it bare.
    QTest::newRow("quoted boundary that needs its quotes") << QByteArray("\"a/b+c=d?e\"") << QByteArray("a/b+c=d?e");
}

void TestMailApi::spoolsReportMailExactly()
{
    QFETCH(QByteArray, contentTypeBoundary);
    QFETCH(QByteArray, boundary);

    // Content that looks like multipart framing must come through untouched.
    const QByteArray report = QByteArray("Start;End;Energy\r\n--boundary_.oOo._\r\n\0\x01\xff;12,5\r\n", 44) + "\r\n--";
    const QString reportPath = m_directory->filePath(QStringLiteral("charging-sessions-2024-05.csv"));
    // This second file is sent under a file name that climbs two directories, to check where the
    // server stores it.
    const QString escapingPath = m_directory->filePath(QStringLiteral("second.csv"));
    QFile reportFile(reportPath);
    QVERIFY(reportFile.open(QIODevice::WriteOnly) && reportFile.write(report) == report.size());
    reportFile.close();
    QFile escapingFile(escapingPath);
    QVERIFY(escapingFile.open(QIODevice::WriteOnly) && escapingFile.write("x;y\n") == 4);
    escapingFile.close();

    // Sent as repeated to fields; the spooled to file is expected to hold them in order, one per
    // line, with a trailing newline.
    const QList<QByteArray> recipients = {"fleet@example.test", "Anna.Muster@example.test", "billing@example.test"};
    // Non-ASCII UTF-8 here, and mixed CRLF and LF in the text, must be stored unchanged.
    const QByteArray subject = QStringLiteral("Ladevorgänge Mai 2024").toUtf8();
    const QByteArray text = QStringLiteral("Grüße,\r\nanbei der Bericht.\n").toUtf8();

    auto multiPart = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    // Without this call Qt picks the boundary and quotes it in the header.
    if (!boundary.isEmpty())
        multiPart->setBoundary(boundary);
    addField(multiPart, "from", reportSender);
    for (const QByteArray &recipient : recipients)
        addField(multiPart, "to", recipient);
    addField(multiPart, "subject", subject);
    addField(multiPart, "text", text);
    const QList<QPair<QString, QString>> attachments = {{reportPath, QStringLiteral("charging-sessions-2024-05.csv")},
                                                        {escapingPath, QStringLiteral("../../escape.csv")}};
    for (const auto &attachment : attachments) {
        QHttpPart part;
        part.setHeader(QNetworkRequest::ContentDispositionHeader,
                       QStringLiteral("form-data; name=\"attachment\"; filename=\"%1\"; contentType=\"text/csv\"").arg(attachment.second));
        // Parented to multiPart, so each file lives exactly as long as the reply that owns the
        // parts.
        auto file = new QFile(attachment.first, multiPart);
        QVERIFY(file->open(QIODevice::ReadOnly));
        part.setBodyDevice(file);
        multiPart->append(part);
    }

    QSignalSpy spooledSpy(m_server.get(), &MailApiServer::messageSpooled);
    // The unique_ptr deletes the reply, and with it the parts and files, when the test ends.
    std::unique_ptr<QNetworkReply> reply(postMail(multiPart, contentTypeBoundary));
    QTRY_VERIFY(reply->isFinished());
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    const QJsonObject answer = QJsonDocument::fromJson(reply->readAll()).object();
    QCOMPARE(answer.value(QStringLiteral("message")).toString(), QStringLiteral("Queued. Thank you."));
    // Ids are expected to end in @domain followed by a closing angle bracket.
    QVERIFY(answer.value(QStringLiteral("id")).toString().endsWith(QLatin1Char('@') + domain + QLatin1Char('>')));

    QCOMPARE(spooledSpy.count(), 1);
    // The signal's first argument is the path of the message directory.
    const QDir message(spooledSpy.at(0).at(0).toString());
    // The first message in a fresh spool is named with six zero-padded digits.
    QCOMPARE(message.dirName(), QStringLiteral("000001"));
    QCOMPARE(spooledDirectories(), QStringList{QStringLiteral("000001")});
    QCOMPARE(readFile(message.filePath(QStringLiteral("from"))), reportSender);
    QCOMPARE(readFile(message.filePath(QStringLiteral("to"))), recipients.join('\n') + '\n');
    QCOMPARE(readFile(message.filePath(QStringLiteral("subject"))), subject);
    QCOMPARE(readFile(message.filePath(QStringLiteral("text"))), text);
    // The climbing file name is reduced to its last component, so both attachments sit side by
    // side in the attachments directory.
    QCOMPARE(QDir(message.filePath(QStringLiteral("attachments"))).entryList(QDir::Files),
             (QStringList{QStringLiteral("charging-sessions-2024-05.csv"), QStringLiteral("escape.csv")}));
    QCOMPARE(readFile(message.filePath(QStringLiteral("attachments/charging-sessions-2024-05.csv"))), report);
    QCOMPARE(readFile(message.filePath(QStringLiteral("attachments/escape.csv"))), QByteArray("x;y\n"));
    QVERIFY(!QFile::exists(m_directory->filePath(QStringLiteral("escape.csv"))));

    // The summary must carry the same id as the HTTP answer, all three recipients, and the exact
    // byte size of the first attachment.
    const QJsonObject summary = QJsonDocument::fromJson(readFile(message.filePath(QStringLiteral("message.json")))).object();
    QCOMPARE(summary.value(QStringLiteral("id")), answer.value(QStringLiteral("id")));
    QCOMPARE(summary.value(QStringLiteral("to")).toArray().count(), 3);
    const QJsonObject firstAttachment = summary.value(QStringLiteral("attachments")).toArray().at(0).toObject();
    QCOMPARE(firstAttachment.value(QStringLiteral("contentType")).toString(), QStringLiteral("text/csv"));
    QCOMPARE(firstAttachment.value(QStringLiteral("size")).toInt(), report.size());
}

void TestMailApi::refusesBadRequests_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("authorization");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");

    // The one path the server serves; every other path is expected to get 404.
    const QString messages = QStringLiteral("/v3/%1/messages").arg(domain);
    const QByteArray auth = basicAuthorization(credential);
    const QByteArray form = "multipart/form-data; boundary=XyZ";
    const QByteArray good = formBody("XyZ");

    // The 401 rows cover a missing header, a wrong key, a reversed user and key, another scheme,
    // and base64 that does not decode.
    QTest::newRow("no credential") << QByteArray("POST") << messages << QByteArray() << form << good << 401;
    QTest::newRow("wrong key") << QByteArray("POST") << messages << basicAuthorization(QStringLiteral("api:other")) << form << good << 401;
    QTest::newRow("other user") << QByteArray("POST") << messages << basicAuthorization(QStringLiteral("key-7f3a9c:api")) << form << good << 401;
    QTest::newRow("not Basic") << QByteArray("POST") << messages << QByteArray("Bearer key-7f3a9c") << form << good << 401;
    QTest::newRow("broken base64") << QByteArray("POST") << messages << QByteArray("Basic ***") << form << good << 401;
    QTest::newRow("other path") << QByteArray("POST") << QStringLiteral("/v3/messages") << auth << form << good << 404;
    QTest::newRow("other domain") << QByteArray("POST") << QStringLiteral("/v3/elsewhere.test/messages") << auth << form << good << 404;
    // A correct path with a method other than POST is expected to get 405, even with a valid body.
    QTest::newRow("GET on messages") << QByteArray("GET") << messages << auth << QByteArray() << QByteArray() << 405;
    QTest::newRow("PUT on messages") << QByteArray("PUT") << messages << auth << form << good << 405;
    // The 400 rows reach the body checks: the boundary must come from the header, parts must be
    // well formed, and the message fields must be complete.
    QTest::newRow("no boundary") << QByteArray("POST") << messages << auth << QByteArray("multipart/form-data") << good << 400;
    QTest::newRow("not multipart") << QByteArray("POST") << messages << auth << QByteArray("application/x-www-form-urlencoded")
                                   << QByteArray("from=a%40b&to=c%40d&subject=x") << 400;
    QTest::newRow("other boundary") << QByteArray("POST") << messages << auth << QByteArray("multipart/form-data; boundary=Other")
                                    << good << 400;
    // A strict parser reads these boundaries otherwise and finds no parts.
    QTest::newRow("unquoted boundary with a slash") << QByteArray("POST") << messages << auth
                                                    << QByteArray("multipart/form-data; boundary=Xy/Z") << formBody("Xy/Z") << 400;
    QTest::newRow("unquoted boundary with an equals sign") << QByteArray("POST") << messages << auth
                                                           << QByteArray("multipart/form-data; boundary=XyZ==") << formBody("XyZ==") << 400;
    // Dropping the last 9 bytes removes exactly "--XyZ--\r\n", leaving the body without its
    // terminator.
    QTest::newRow("missing closing boundary") << QByteArray("POST") << messages << auth << form << good.left(good.size() - 9) << 400;
    // The part headers never reach their blank line, so the part has no body at all.
    QTest::newRow("unterminated part headers") << QByteArray("POST") << messages << auth << form
                                               << QByteArray("--XyZ\r\nContent-Disposition: form-data; name=\"from\"\r\n") << 400;
    // The part without a name is prepended to an otherwise valid body, so the refusal can only
    // come from that part.
    QTest::newRow("part without name") << QByteArray("POST") << messages << auth << form
                                       << QByteArray(formPart("XyZ", "filename=\"a.csv\"", "x") + good) << 400;
    QTest::newRow("missing from") << QByteArray("POST") << messages << auth << form << formBody("XyZ", {"from"}) << 400;
    QTest::newRow("missing to") << QByteArray("POST") << messages << auth << form << formBody("XyZ", {"to"}) << 400;
    QTest::newRow("missing subject") << QByteArray("POST") << messages << auth << form << formBody("XyZ", {"subject"}) << 400;
    // A second from field is refused even though the rest of the body is valid.
    QTest::newRow("two senders") << QByteArray("POST") << messages << auth << form
                                 << QByteArray(formPart("XyZ", "name=\"from\"", "b@example.test") + good) << 400;
    // "nobody" has no address form, so the server is expected to reject it rather than spool it.
    QTest::newRow("recipient not an address") << QByteArray("POST") << messages << auth << form
                                              << QByteArray(formPart("XyZ", "name=\"to\"", "nobody") + good) << 400;
    // An attachment part needs a file name in its disposition.
    QTest::newRow("attachment without file name") << QByteArray("POST") << messages << auth << form
                                                  << QByteArray(formPart("XyZ", "name=\"attachment\"", "x;y") + good) << 400;
}

void TestMailApi::refusesBadRequests()
{
    QFETCH(QByteArray, method);
    QFETCH(QString, path);
    QFETCH(QByteArray, authorization);
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, body);
    QFETCH(int, status);

    // Starts from the server's base URL and replaces the path, so rows can target paths other than
    // the messages path.
    QUrl url = m_server->baseUrl();
    url.setPath(path);
    QNetworkRequest request(url);
    // An empty column means the header is left out entirely, which is how the no-credential row is
    // made.
    if (!authorization.isEmpty())
        request.setRawHeader("Authorization", authorization);
    if (!contentType.isEmpty())
        request.setRawHeader("Content-Type", contentType);
    QSignalSpy spooledSpy(m_server.get(), &MailApiServer::messageSpooled);
    // sendCustomRequest allows any method with a body, which post and get cannot express.
    std::unique_ptr<QNetworkReply> reply(m_network.sendCustomRequest(request, method, body));
    QTRY_VERIFY(reply->isFinished());
    QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), status);
    // Every refusal is expected to carry a non-empty JSON message.
    QVERIFY(!QJsonDocument::fromJson(reply->readAll()).object().value(QStringLiteral("message")).toString().isEmpty());
    QCOMPARE(spooledSpy.count(), 0);
    QCOMPARE(spooledDirectories(), QStringList());
}

void TestMailApi::handlesSplitAndPipelinedRequests_data()
{
    QTest::addColumn<int>("chunkSize");
    // 37 is small and odd, so chunk borders fall inside the request line, inside CRLFs and inside
    // the body. One byte per chunk is the most extreme split.
    QTest::newRow("every 37 bytes") << 37;
    QTest::newRow("every byte") << 1;
}

void TestMailApi::handlesSplitAndPipelinedRequests()
{
    QFETCH(int, chunkSize);
    const QString path = QStringLiteral("/v3/%1/messages").arg(domain);
    // Three requests are pipelined on one connection. The final Connection: close makes the server
    // close after the third answer, which ends exchangeRaw.
    const QByteArray stream = postRequest(path.toUtf8(), formBody("XyZ"))
            + "GET /elsewhere HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
            + postRequest(path.toUtf8(), formBody("XyZ"), "Connection: close\r\n");

    // Split at odd places (inside the request line, a CRLF, the body).
    QList<QByteArray> chunks;
    // Example: a 400-byte stream with chunkSize 37 gives 11 chunks, the last one 30 bytes.
    for (int position = 0; position < stream.size(); position += chunkSize)
        chunks.append(stream.mid(position, chunkSize));
    QSignalSpy spooledSpy(m_server.get(), &MailApiServer::messageSpooled);
    const QByteArray responses = exchangeRaw(chunks);
    // Answers must come back in request order, with the 404 between the two accepted posts.
    QCOMPARE(statusCodes(responses), (QList<int>{200, 404, 200}));
    QCOMPARE(spooledSpy.count(), 2);
    QCOMPARE(spooledDirectories(), (QStringList{QStringLiteral("000001"), QStringLiteral("000002")}));

    // All in one write.
    const QByteArray together = exchangeRaw({stream});
    QCOMPARE(statusCodes(together), (QList<int>{200, 404, 200}));
    QCOMPARE(spooledSpy.count(), 4);
}

// curl asks before sending large bodies and waits a while for the go-ahead.
void TestMailApi::answersExpectContinue()
{
    // Connection: close lets the final wait end when the server closes after the 200.
    const QByteArray request = postRequest("/v3/" + domain.toUtf8() + "/messages", formBody("XyZ"),
                                           "Expect: 100-continue\r\nConnection: close\r\n");
    // The index just past the blank line that ends the headers; 4 skips the CRLF CRLF itself.
    const int headerEnd = request.indexOf("\r\n\r\n") + 4;
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, m_server->port());
    QVERIFY(socket.waitForConnected(5000));
    // Only the headers are sent, so the server must answer 100 before any body bytes arrive.
    socket.write(request.left(headerEnd));
    QByteArray received;
    QVERIFY(QTest::qWaitFor([&]() { received += socket.readAll(); return received.contains("\r\n\r\n"); }, 5000));
    // At this point exactly the interim response has arrived, with no final answer mixed in.
    QCOMPARE(received, QByteArray("HTTP/1.1 100 Continue\r\n\r\n"));
    socket.write(request.mid(headerEnd));
    QVERIFY(QTest::qWaitFor([&]() {
        received += socket.readAll();
        return socket.state() == QAbstractSocket::UnconnectedState;
    }, 5000));
    // The interim and final answers appear in order within one stream.
    QCOMPARE(statusCodes(received), (QList<int>{100, 200}));
    QCOMPARE(spooledDirectories(), QStringList{QStringLiteral("000001")});
}

void TestMailApi::refusesBrokenFraming_data()
{
    const QByteArray path = "/v3/" + domain.toUtf8() + "/messages";
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    // 411 marks a body with no usable length, including a chunked body.
    QTest::newRow("POST without length") << QByteArray("POST " + path + " HTTP/1.1\r\nHost: x\r\n\r\n") << 411;
    QTest::newRow("chunked body") << QByteArray("POST " + path + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n")
                                  << 411;
    // Malformed or conflicting lengths get 400, since the body's end cannot be trusted.
    QTest::newRow("length not a number") << QByteArray("POST " + path + " HTTP/1.1\r\nContent-Length: 12x\r\n\r\n") << 400;
    QTest::newRow("negative length") << QByteArray("POST " + path + " HTTP/1.1\r\nContent-Length: -1\r\n\r\n") << 400;
    QTest::newRow("two different lengths")
            << QByteArray("POST " + path + " HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd") << 400;
    // A length one above maximumBodySize gets 413 before any body is sent, and so does a length
    // that overflows 64 bits, which counts as too large rather than malformed.
    QTest::newRow("body over the limit")
            << QByteArray("POST " + path + " HTTP/1.1\r\nContent-Length: " + QByteArray::number(MailApiServer::maximumBodySize + 1)
                          + "\r\n\r\n") << 413;
    QTest::newRow("length overflowing 64 bits")
            << QByteArray("POST " + path + " HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n") << 413;
    QTest::newRow("garbage request line") << QByteArray("HELLO THERE\r\n\r\n") << 400;
    QTest::newRow("header without colon") << QByteArray("GET / HTTP/1.1\r\nHost x\r\n\r\n") << 400;
    QTest::newRow("folded header") << QByteArray("GET / HTTP/1.1\r\nHost: x\r\n y\r\n\r\n") << 400;
    QTest::newRow("HTTP/2.0") << QByteArray("GET / HTTP/2.0\r\n\r\n") << 505;
    // 101 header lines are expected to exceed the server's header count. 70 KiB with no line end
    // is expected to exceed its header size, so both get 431.
    QTest::newRow("too many headers") << QByteArray("GET / HTTP/1.1\r\n" + QByteArray("X-A: b\r\n").repeated(101) + "\r\n") << 431;
    QTest::newRow("endless headers") << QByteArray("GET / HTTP/1.1\r\n" + QByteArray(70 * 1024, 'a')) << 431;
}

void TestMailApi::refusesBrokenFraming()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);

    // The connection is closed after the answer: its framing is lost.
    const QByteArray response = exchangeRaw({request});
    // Exactly one answer, because nothing after a broken frame can be parsed.
    QCOMPARE(statusCodes(response), QList<int>{status});
    // The answer must announce the close, so clients do not reuse the connection.
    QVERIFY(response.contains("Connection: close\r\n"));
    QCOMPARE(spooledDirectories(), QStringList());
}

void TestMailApi::failureAndStallSwitches()
{
    // Returns a new multipart on each call, because each post hands ownership of its parts to the
    // reply.
    auto validMail = []() {
        auto multiPart = new QHttpMultiPart(QHttpMultiPart::FormDataType);
        addField(multiPart, "from", reportSender);
        addField(multiPart, "to", "a@example.test");
        addField(multiPart, "subject", "Report");
        addField(multiPart, "text", "Text");
        return multiPart;
    };
    QSignalSpy spooledSpy(m_server.get(), &MailApiServer::messageSpooled);
    QSignalSpy receivedSpy(m_server.get(), &MailApiServer::requestReceived);

    // With a failure status set, a valid post gets that status, and Qt reports 5xx answers as
    // reply errors.
    m_server->setFailureStatus(503);
    std::unique_ptr<QNetworkReply> failed(postMail(validMail()));
    QTRY_VERIFY(failed->isFinished());
    QCOMPARE(failed->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 503);
    QVERIFY(failed->error() != QNetworkReply::NoError);
    QCOMPARE(spooledSpy.count(), 0);

    // Zero turns the failure status off again.
    m_server->setFailureStatus(0);
    m_server->setStalled(true);
    std::unique_ptr<QNetworkReply> stalled(postMail(validMail()));
    // The count is 2 because the failed post also counted as received; the stalled request has
    // arrived but gets no answer.
    QTRY_COMPARE(receivedSpy.count(), 2);
    // 300 ms without an answer is taken as evidence of the stall.
    QTest::qWait(300);
    QVERIFY(!stalled->isFinished());
    // Aborting yields OperationCanceledError, and nothing is spooled for a request that was
    // stalled.
    stalled->abort();
    QCOMPARE(stalled->error(), QNetworkReply::OperationCanceledError);
    QCOMPARE(spooledSpy.count(), 0);

    m_server->setStalled(false);
    // After unstalling, the next valid post is accepted and becomes the only spooled message.
    std::unique_ptr<QNetworkReply> accepted(postMail(validMail()));
    QTRY_VERIFY(accepted->isFinished());
    QCOMPARE(accepted->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    QCOMPARE(spooledSpy.count(), 1);
}

void TestMailApi::idleDeadlineSparesStalledRequests()
{
    // A 1000 ms idle deadline makes the timeouts observable within the test.
    m_server->setIdleTimeout(1000);
    m_server->setStalled(true);
    QSignalSpy receivedSpy(m_server.get(), &MailApiServer::requestReceived);
    QTcpSocket stalled;
    QVERIFY(connectSocket(&stalled));
    stalled.write("GET /elsewhere HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // The stall must have begun before the other sockets connect, as the comment below relies on.
    QTRY_COMPARE_WITH_TIMEOUT(receivedSpy.count(), 1, 30000);

    // Connected after the stalled request was in, so their deadlines pass
    // after its deadline would have.
    QTcpSocket quiet;
    QVERIFY(connectSocket(&quiet));
    QTcpSocket partial;
    QVERIFY(connectSocket(&partial));
    // Only the first 200 bytes of a valid post are sent, leaving a request half received.
    partial.write(postRequest("/v3/" + domain.toUtf8() + "/messages", formBody("XyZ")).left(200));
    // ignoreMessage also fails the test if this warning is never logged.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Dropping a connection that sent part of a request and then nothing for 1000 ms"));

    // A partial request is answered 408; a connection without one is closed.
    QTRY_COMPARE_WITH_TIMEOUT(partial.state(), QAbstractSocket::UnconnectedState, 30000);
    QCOMPARE(statusCodes(partial.readAll()), QList<int>{408});
    QTRY_COMPARE_WITH_TIMEOUT(quiet.state(), QAbstractSocket::UnconnectedState, 30000);
    // The quiet connection is closed without any bytes, because it never started a request.
    QCOMPARE(quiet.readAll(), QByteArray());

    // The stalled connection outlives the idle deadline with nothing sent to it and is the only
    // connection left.
    QCOMPARE(stalled.state(), QAbstractSocket::ConnectedState);
    QCOMPARE(stalled.bytesAvailable(), 0);
    QCOMPARE(m_server->connectionCount(), 1);
    QCOMPARE(spooledDirectories(), QStringList());
}

void TestMailApi::closingIsBounded()
{
    m_server->setCloseTimeout(1000);
    QTcpSocket stuck;
    QVERIFY(connectSocket(&stuck));
    // Small client and kernel receive buffers make the server's writes back up once the client
    // stops reading.
    stuck.setReadBufferSize(4096);
    stuck.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
    // Waits until the server has registered the connection before flooding it.
    QTRY_COMPARE_WITH_TIMEOUT(m_server->connectionCount(), 1, 30000);

    // More answers than the kernel buffers, then one that closes the
    // connection while they wait for a client that does not read.
    const QByteArray request = "GET /elsewhere HTTP/1.1\r\n\r\n";
    // Turns off the MailApi debug category so 60000 answers do not flood the log; the scope guard
    // restores the default rules even if the test fails.
    QLoggingCategory::setFilterRules(QStringLiteral("MailApi.debug=false"));
    const auto restoreLogging = qScopeGuard([] { QLoggingCategory::setFilterRules(QString()); });
    // The expected warning is consumed here; if it never appears, the test fails.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Aborting a connection whose client did not take the last \\d+ bytes within 1000 ms"));
    // 60000 pipelined GETs each get an answer that the client never reads, and the last request
    // asks to close. The server must give up after 1000 ms of no progress and abort the
    // connection.
    stuck.write(request.repeated(60000) + "GET /elsewhere HTTP/1.1\r\nConnection: close\r\n\r\n");
    // The wait for the count to reach zero is the proof that closing is bounded.
    QTRY_COMPARE_WITH_TIMEOUT(m_server->connectionCount(), 0, 60000);
}

void TestMailApi::connectionsBeyondTheCapAreRefused()
{
    m_server->setMaxConnections(2);
    QTcpSocket first;
    QVERIFY(connectSocket(&first));
    QTcpSocket second;
    QVERIFY(connectSocket(&second));
    QTRY_COMPARE_WITH_TIMEOUT(m_server->connectionCount(), 2, 30000);

    // The exact refusal warning is expected once the cap is reached.
    QTest::ignoreMessage(QtWarningMsg, "Refusing a connection: already 2 connections, the limit");
    QTcpSocket refused;
    refused.connectToHost(QHostAddress::LocalHost, m_server->port());
    // The server closes the third socket instead of leaving it waiting.
    QTRY_COMPARE_WITH_TIMEOUT(refused.state(), QAbstractSocket::UnconnectedState, 30000);
    first.write("GET /elsewhere HTTP/1.1\r\n\r\n");
    // peek leaves the bytes in the buffer, so each retry sees everything received so far; a 404
    // shows the first connection is still served after the refusal.
    QTRY_COMPARE_WITH_TIMEOUT(statusCodes(first.peek(first.bytesAvailable())), QList<int>{404}, 30000);

    // A closed connection makes room for a new one.
    second.disconnectFromHost();
    QTRY_COMPARE_WITH_TIMEOUT(m_server->connectionCount(), 1, 30000);
    QTcpSocket admitted;
    QVERIFY(connectSocket(&admitted));
    admitted.write("GET /elsewhere HTTP/1.1\r\n\r\n");
    QTRY_COMPARE_WITH_TIMEOUT(statusCodes(admitted.peek(admitted.bytesAvailable())), QList<int>{404}, 30000);
}

void TestMailApi::programServesAndSpools()
{
    const QString spool = m_directory->filePath(QStringLiteral("program-spool"));
    QProcess program;
    // The program path comes from a build-time macro. Port 0 lets the program pick a free port,
    // which it reports on stderr as its URL.
    program.start(QStringLiteral(ZENQO_MAILAPI_BINARY),
                  {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--spool"), spool,
                   QStringLiteral("--domain"), domain, QStringLiteral("--credential"), credential});
    QVERIFY(program.waitForStarted(5000));
    QByteArray output;
    const QRegularExpression listening(QStringLiteral("http://127\\.0\\.0\\.1:(\\d+)/v3/"));
    // Reads stderr until the URL appears or the program exits; in the exit case the parsed port is
    // 0 and the check below fails, showing the output.
    QVERIFY(QTest::qWaitFor([&]() {
        output += program.readAllStandardError();
        return listening.match(QString::fromUtf8(output)).hasMatch() || program.state() == QProcess::NotRunning;
    }, 10000));
    const int port = listening.match(QString::fromUtf8(output)).captured(1).toInt();
    QVERIFY2(port > 0, output.constData());

    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/v3/%2/messages").arg(port).arg(domain)));
    request.setRawHeader("Authorization", basicAuthorization(credential));
    request.setRawHeader("Content-Type", "multipart/form-data; boundary=XyZ");
    std::unique_ptr<QNetworkReply> reply(m_network.post(request, formBody("XyZ")));
    QTRY_VERIFY(reply->isFinished());
    QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    // The standalone program uses the same spool layout as the in-process server.
    QCOMPARE(readFile(spool + QStringLiteral("/000001/to")), QByteArray("a@example.test\n"));

    // terminate asks the program to stop, and the wait confirms it exits within 5 s.
    program.terminate();
    QVERIFY(program.waitForFinished(5000));
}

void TestMailApi::programRefusesBadOptions_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");
    // SPOOL and BUSY are placeholders that the test body replaces with real values.
    const QString spool = QStringLiteral("--spool=SPOOL");
    QTest::newRow("unknown option") << QStringList{spool, QStringLiteral("--colour")} << QStringLiteral("Unknown option");
    QTest::newRow("port not a number") << QStringList{spool, QStringLiteral("--port=abc")} << QStringLiteral("Invalid port");
    QTest::newRow("port out of range") << QStringList{spool, QStringLiteral("--port=70000")} << QStringLiteral("Invalid port");
    QTest::newRow("no spool") << QStringList{QStringLiteral("--port=0")} << QStringLiteral("--spool");
    QTest::newRow("credential without key") << QStringList{spool, QStringLiteral("--credential=apikey")}
                                            << QStringLiteral("user:key");
    QTest::newRow("failure status not an error") << QStringList{spool, QStringLiteral("--fail-status=200")}
                                                 << QStringLiteral("Invalid failure status");
    QTest::newRow("port in use") << QStringList{spool, QStringLiteral("--port=BUSY")} << QStringLiteral("Cannot listen");
}

void TestMailApi::programRefusesBadOptions()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);

    // Listens for every row, but only the port-in-use row refers to its port.
    QTcpServer busy;
    QVERIFY(busy.listen(QHostAddress::LocalHost));
    arguments.replaceInStrings(QStringLiteral("SPOOL"), m_directory->filePath(QStringLiteral("program-spool")));
    arguments.replaceInStrings(QStringLiteral("BUSY"), QString::number(busy.serverPort()));

    QProcess program;
    program.start(QStringLiteral(ZENQO_MAILAPI_BINARY), arguments);
    QVERIFY(program.waitForFinished(10000));
    // The program must reject bad options and exit on its own with a non-zero code rather than
    // crash or hang.
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QVERIFY(program.exitCode() != 0);
    const QString errorOutput = QString::fromLocal8Bit(program.readAllStandardError());
    // The error text must name the problem; the full output is printed on failure.
    QVERIFY2(errorOutput.contains(message), qPrintable(errorOutput));
}

// The test runs with a QCoreApplication so the event loop works without a GUI; the moc include is
// needed because the Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestMailApi)
#include "testmailapi.moc"
