#include "common/NotifyTest.h"
#include "common/NotifyText.h"
#include "common/Webhook.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <QTimer>

#include <memory>
#include <vector>

using namespace Qt::Literals::StringLiterals;
using namespace tarn;
using namespace tarn::test;

namespace {

/// Longer than anything takes that does not wait out a time limit.
constexpr qint64 kPromptMs = 9'000;

} // namespace

/// What a webhook is sent, and what becomes of its answers.
class tst_Webhook : public NotifyTest
{
    Q_OBJECT

private:
    Config webhookConfig(const QString& path = u"/topic"_s) const
    {
        Config config;
        config.host = u"web1"_s;
        config.webhookUrl = m_web.url(path);
        config.webhookFormat = u"ntfy"_s;
        return config;
    }

private Q_SLOTS:
    void initTestCase() { beginProgram(); }
    void init() { beginTest(); }
    void cleanup() { endTest(); }

    /// Each format, message and panel, as it arrives.
    void webhooks()
    {
        const Message cleared{u"disk"_s, u"/srv/größe"_s, u"Disk /srv/größe is 95% full"_s, true, 5'400};
        const Message open{cleared.kind, cleared.subject, cleared.text};
        const Message test{u"test"_s, u"channels"_s, u"Test \"message\""_s};
        QByteArray all;
        for (const char* format : {"ntfy", "discord", "slack", "json", "NTFY"}) {
            for (const char* panel : {"", "https://panel.example.org/#/health"}) {
                for (const Message& message : {open, cleared, test}) {
                    Config config = webhookConfig(u"/a%20topic?x=%2F"_s);
                    config.host = u"wéb1"_s;
                    config.panelUrl = QString::fromLatin1(panel);
                    config.webhookFormat = QString::fromLatin1(format);
                    const QByteArray report = compact(notify::send(config, message));
                    QCOMPARE(report, QByteArray("[{\"channel\":\"webhook\",\"ok\":true}]"));
                    QCOMPARE(m_web.requests().size(), 1);
                    all += "=== " + config.webhookFormat.toUtf8() + ' '
                           + (message.cleared           ? "cleared"
                              : message.kind == u"test" ? "test"
                                                        : "open")
                           + (*panel ? " panel" : "") + '\n' + timeless(m_web.requests().first().text())
                           + '\n';
                    m_web.reset();
                }
            }
        }
        QFile file(QStringLiteral(TARN_TEST_DATA) + u"/notify/webhooks.txt"_s);
        if (qEnvironmentVariableIsSet("UPDATE_EXPECTED")) {
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write(all) == all.size());
            return;
        }
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QList<QByteArray> expected = file.readAll().split('\n');
        const QList<QByteArray> actual = all.split('\n');
        for (qsizetype i = 0; i < std::max(actual.size(), expected.size()); ++i)
            QCOMPARE(actual.value(i), expected.value(i));
    }

    void theGenericFormatHasTheSecondOfNow()
    {
        Config config = webhookConfig();
        config.webhookFormat = u"json"_s;
        const qint64 before = QDateTime::currentSecsSinceEpoch();
        QCOMPARE(errorOf(config), QString());
        const QJsonObject json = m_web.requests().first().json();
        QVERIFY(json[u"at"].toInteger() >= before);
        QVERIFY(json[u"at"].toInteger() <= QDateTime::currentSecsSinceEpoch());
    }

    void oddTextsInJson_data()
    {
        QTest::addColumn<QString>("format");
        for (const char* format : {"discord", "slack", "json"})
            QTest::newRow(format) << QString::fromLatin1(format);
    }
    void oddTextsInJson()
    {
        QFETCH(const QString, format);
        const Message message{u"ki\"nd"_s, u"sub\\ject"_s, u"%1 \"\\\r\n\t\0\u2028</x> 🔔"_s};
        Config config;
        config.host = u"w\"%2"_s;
        config.panelUrl = u"https://x/\"\n"_s;
        config.webhookFormat = format;
        const QDateTime now(QDate(2024, 6, 5), QTime(9, 7));
        const notify::WebhookPayload payload =
            notify::webhookPayload(config, message, notify::compose(config, message, now));
        QCOMPARE(payload.contentType, QByteArray("application/json"));
        QVERIFY(payload.headers.isEmpty());
        for (const char byte : payload.body)
            QVERIFY(static_cast<uchar>(byte) >= 0x20);
        const QJsonObject json = QJsonDocument::fromJson(payload.body).object();
        const QString title = notify::title(config, message);
        const QString body = notify::body(config, message, now);
        if (format == u"discord") {
            QCOMPARE(json, QJsonObject({
                               {u"content"_s, u"**"_s + title + u"**\n"_s + body}
            }));
        } else if (format == u"slack") {
            QCOMPARE(json, QJsonObject({
                               {u"text"_s, u"*"_s + title + u"*\n"_s + body}
            }));
        } else {
            QCOMPARE(json, QJsonObject({
                               {u"title"_s,   title          },
                               {u"message"_s, body           },
                               {u"host"_s,    config.host    },
                               {u"kind"_s,    message.kind   },
                               {u"subject"_s, message.subject},
                               {u"status"_s,  u"open"_s      },
                               {u"at"_s,      1'717'578'420  },
                               {u"url"_s,     config.panelUrl}
            }));
        }
    }

    void headersStayOnTheirLines()
    {
        Config config = webhookConfig();
        config.host = u"web1\r\nX-One: 1"_s;
        config.panelUrl = u"https://x/\nX-Two: 2\0"_s;
        const Message message{u"disk"_s, u"/x"_s, u"Disk /a\nX-Three: 3\r\r\n\r\nbody\u0085\x1b is full"_s};
        QCOMPARE(notify::send(config, message).at(0).toObject()[u"ok"].toBool(), true);
        QCOMPARE(m_web.requests().size(), 1);
        const FakeHttp::Request request = m_web.requests().first();
        QCOMPARE(request.header("Title"),
                 QByteArray("[web1  X-One: 1] Disk /a X-Three: 3     body   is full"));
        QCOMPARE(request.header("Click"), QByteArray("https://x/ X-Two: 2 "));
        for (const auto& [name, value] : request.headers)
            QVERIFY2(!name.startsWith("X-"), name.constData());
        // The text itself is what it is.
        QVERIFY(request.body.startsWith("Disk /a\nX-Three: 3\r\r\n\r\nbody"));
    }

    void addressesStayInTheRequestLine()
    {
        const Config config = webhookConfig(u"/topic\r\nX-One: 1\r\n\r\nbody"_s);
        QCOMPARE(errorOf(config), QString());
        QCOMPARE(m_web.requests().size(), 1);
        QCOMPARE(m_web.requests().first().method, QByteArray("POST"));
        QCOMPARE(m_web.requests().first().target, QByteArray("/topic%0D%0AX-One:%201%0D%0A%0D%0Abody"));
        QCOMPARE(m_web.requests().first().header("X-One"), QByteArray());
    }

    void statuses_data()
    {
        QTest::addColumn<QByteArray>("status");
        QTest::addColumn<QString>("error");
        const auto taken = [](const char* status) {
            QTest::newRow(status) << QByteArray(status) << QString();
        };
        const auto moved = [](const char* status) {
            QTest::newRow(status) << QByteArray(status)
                                  << u"redirected (HTTP %1) instead of delivered"_s.arg(
                                         QString::fromLatin1(status).first(3));
        };
        const auto refused = [](const char* status) {
            QTest::newRow(status) << QByteArray(status)
                                  << u"the server answered with HTTP status %1: %2"_s.arg(
                                         QString::fromLatin1(status).first(3),
                                         QString::fromLatin1(status).sliced(4));
        };
        taken("200 OK");
        taken("201 Created");
        taken("202 Accepted");
        taken("204 No Content");
        taken("299 Odd");
        moved("300 Multiple Choices");
        moved("301 Moved Permanently");
        moved("302 Found");
        moved("303 See Other");
        moved("304 Not Modified");
        moved("307 Temporary Redirect");
        moved("308 Permanent Redirect");
        moved("399 Odd");
        refused("400 Bad Request");
        refused("403 Forbidden");
        refused("404 Not Found");
        refused("405 Method Not Allowed");
        refused("410 Gone");
        refused("429 Too Many Requests");
        refused("499 Odd");
        refused("500 Internal Server Error");
        refused("502 Bad Gateway");
        refused("503 Service Unavailable");
        refused("599 Odd");
        refused("401 Unauthorized");
    }
    void statuses()
    {
        QFETCH(const QByteArray, status);
        QFETCH(const QString, error);
        FakeHttp other;
        QVERIFY(other.start());
        const bool challenged = status.startsWith("401");
        const QByteArray extra = challenged ? QByteArray("WWW-Authenticate: Basic realm=\"x\"\r\n")
                                            : "Location: " + other.url(u"/elsewhere"_s).toUtf8() + "\r\n";
        m_web.setReply(FakeHttp::reply(status, status.startsWith("204") ? "" : "a body", extra));
        QCOMPARE(errorOf(webhookConfig(u"/secret?token=secret"_s), error), error);
        QCOMPARE(m_web.requests().size(), 1);
        QCOMPARE(other.requests().size(), 0);
    }

    void statusesThatAreNone_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::newRow("nothing") << QByteArray();
        QTest::newRow("half-a-status-line") << QByteArray("HTTP/1.1 2");
        QTest::newRow("half-a-header") << QByteArray("HTTP/1.1 200 OK\r\nContent-");
        QTest::newRow("half-a-body") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345");
        QTest::newRow("half-a-chunk")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n12");
        QTest::newRow("no-http") << QByteArray("SSH-2.0-OpenSSH_9.2\r\n");
        QTest::newRow("status-beyond") << QByteArray("HTTP/1.1 600 Odd\r\nContent-Length: 0\r\n\r\n");
        QTest::newRow("status-no-number") << QByteArray("HTTP/1.1 2xx Odd\r\nContent-Length: 0\r\n\r\n");
    }
    void statusesThatAreNone()
    {
        QFETCH(const QByteArray, reply);
        m_web.setReply({reply, FakeHttp::Then::Close});
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(u"^notify: webhook failed: .+$"_s));
        QElapsedTimer timer;
        timer.start();
        const QString error = errorOf(webhookConfig(u"/secret"_s));
        QVERIFY(!error.isEmpty());
        QVERIFY2(!error.contains(u"secret") && !error.startsWith(u"odd report"), qPrintable(error));
        QVERIFY(timer.elapsed() < kPromptMs);
        QCOMPARE(m_web.requests().size(), 1);
    }

    void signInByTheAddress_data()
    {
        QTest::addColumn<QByteArray>("user");
        QTest::addColumn<QByteArray>("clear");
        QTest::newRow("usual") << QByteArray("admin:p4ssword@") << QByteArray("admin:p4ssword");
        QTest::newRow("no-password") << QByteArray("admin@") << QByteArray("admin:");
        QTest::newRow("encoded") << QByteArray("%C3%A4%3a:p%40s%2F%0A@") << QByteArray("\xc3\xa4::p@s/\n");
    }
    void signInByTheAddress()
    {
        QFETCH(const QByteArray, user);
        QFETCH(const QByteArray, clear);
        Config config = webhookConfig();
        config.webhookUrl.replace(u"//"_s, u"//"_s + QString::fromLatin1(user));
        QCOMPARE(errorOf(config), QString());
        QCOMPARE(m_web.requests().size(), 1);
        QCOMPARE(m_web.requests().first().header("Authorization"), "Basic " + clear.toBase64());
        m_web.setReply(FakeHttp::reply("401 Unauthorized", {}, "WWW-Authenticate: Basic realm=\"x\"\r\n"));
        const auto error = u"the server answered with HTTP status 401: Unauthorized"_s;
        QCOMPARE(errorOf(config, error), error);
        QCOMPARE(m_web.requests().size(), 2);
    }

    void nobodyListens()
    {
        Config config = webhookConfig();
        config.webhookUrl = u"http://127.0.0.1:%1/secret"_s.arg(freePort());
        QCOMPARE(errorOf(config, u"Connection refused"_s), u"Connection refused"_s);
    }

    void unusableAddresses_data()
    {
        QTest::addColumn<QString>("address");
        QTest::newRow("no-scheme") << u"127.0.0.1:<port>/secret"_s;
        QTest::newRow("no-scheme-but-slashes") << u"//127.0.0.1:<port>/secret"_s;
        QTest::newRow("name-without-scheme") << u"localhost:<port>/secret"_s;
        QTest::newRow("path") << u"/secret"_s;
        QTest::newRow("blank") << u" "_s;
        QTest::newRow("no-host") << u"http:///secret"_s;
        QTest::newRow("host-with-blank") << u"http://local host/secret"_s;
        QTest::newRow("port-too-great") << u"http://127.0.0.1:70000/secret"_s;
        QTest::newRow("port-no-number") << u"http://127.0.0.1:x/secret"_s;
        QTest::newRow("ftp") << u"ftp://127.0.0.1:<port>/secret"_s;
        QTest::newRow("file") << u"file://<folder>/secret"_s;
        QTest::newRow("data") << u"data:text/plain,secret"_s;
    }
    void unusableAddresses()
    {
        QFETCH(QString, address);
        const QString error = u"webhook_url is not an http or https address"_s;
        Config config = webhookConfig();
        config.webhookUrl = address.replace(u"<port>"_s, QString::number(m_web.serverPort()))
                                .replace(u"<folder>"_s, m_folder.path());
        QCOMPARE(errorOf(config, error), error);
        QCOMPARE(m_web.connections(), 0);
        QVERIFY(!QFile::exists(m_folder.filePath(u"secret"_s)));
    }

    void schemesInUpperCase()
    {
        Config config = webhookConfig();
        config.webhookUrl.replace(u"http"_s, u"HTTP"_s);
        QCOMPARE(errorOf(config), QString());
        QCOMPARE(m_web.requests().size(), 1);
    }

    void addressesInErrors_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        const QString plain = u"https://hooks.example.org/services/T0K3N"_s;
        QTest::newRow("nothing-of-it") << plain << u"Connection refused"_s << u"Connection refused"_s;
        QTest::newRow("host-only") << plain << u"Host hooks.example.org not found"_s
                                   << u"Host hooks.example.org not found"_s;
        QTest::newRow("whole") << plain << u"Error transferring %1 - no"_s.arg(plain)
                               << u"Error transferring https://hooks.example.org - no"_s;
        QTest::newRow("twice") << plain << u"%1 %1"_s.arg(plain)
                               << u"https://hooks.example.org https://hooks.example.org"_s;
        QTest::newRow("path") << plain << u"cannot POST /services/T0K3N!"_s << u"cannot POST ***!"_s;
        QTest::newRow("segment") << plain << u"no webhook t0k3n"_s << u"no webhook ***"_s;
        QTest::newRow("port-and-query")
            << u"http://example.org:8080/?token=abcdef&x=ghijkl"_s
            << u"Error transferring http://example.org:8080/?token=abcdef&x=ghijkl: "
               "ghijkl abcdef"_s
            << u"Error transferring http://example.org:8080: *** ***"_s;
        QTest::newRow("user-and-password")
            << u"http://admin:h0rse@example.org/"_s
            << u"Error transferring http://admin:h0rse@example.org/: admin h0rse, http://admin@example.org/, "
               "Basic YWRtaW46aDByc2U="_s
            << u"Error transferring http://example.org: *** ***, http://example.org, Basic ***"_s;
        QTest::newRow("fragment") << u"http://example.org/#s3cret"_s
                                  << u"at http://example.org/#s3cret or s3cret"_s
                                  << u"at http://example.org or ***"_s;
        QTest::newRow("encoded-in-the-settings")
            << u"http://example.org/t%C3%B6ken%2Fx%20y"_s
            << u"http://example.org/t%C3%B6ken%2Fx%20y http://example.org/töken%2Fx y töken/x y t%c3%b6ken%2fx%20y"_s
            << u"http://example.org http://example.org *** ***"_s;
        QTest::newRow("encoded-in-the-text")
            << u"http://example.org/töken x"_s << u"http://example.org/t%C3%B6ken%20x t%C3%B6ken%20x"_s
            << u"http://example.org ***"_s;
        QTest::newRow("controls-in-the-settings")
            << u"http://example.org/s3c\nret"_s << u"http://example.org/s3c\nret s3c ret s3c%0Aret"_s
            << u"http://example.org *** ***"_s;
        QTest::newRow("short-words-stay")
            << u"http://example.org/a/ng?b=c"_s << u"a transferring b, c"_s << u"a transferring b, c"_s;
        QTest::newRow("host-named-like-the-path")
            << u"http://hooks.example.org/hooks"_s << u"http://hooks.example.org/hooks is gone"_s
            << u"http://hooks.example.org is gone"_s;
        QTest::newRow("on-one-line") << plain << u"one\r\ntwo\0three"_s << u"one  two three"_s;
        QTest::newRow("no-address") << QString() << u"Connection refused"_s << u"Connection refused"_s;
    }
    void addressesInErrors()
    {
        QFETCH(const QString, address);
        QFETCH(const QString, text);
        QTEST(notify::withoutAddress(text, address), "shown");
    }

    void secretsStayOutOfTheLog()
    {
        const QByteArray reply = "HTTP/1.1 404 no /t0psecret/h%C3%B6ok?key=k%2Fey for p4ssword: k/ey\r\n"
                                 "Content-Length: 0\r\n\r\n";
        m_web.setReply({reply});
        Config config = webhookConfig(u"/t0psecret/höok?key=k%2Fey"_s);
        config.webhookUrl.replace(u"//"_s, u"//admin:p4ssword@"_s);
        const auto error = u"the server answered with HTTP status 404: no ***?*** for ***: ***"_s;
        QCOMPARE(errorOf(config, error), error);
    }

    void longReasonsAreCut()
    {
        m_web.setReply(FakeHttp::reply("404 " + QByteArray(2'000, 'x')));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(u"^notify: webhook failed: the server .*x$"_s));
        QCOMPARE(errorOf(webhookConfig()).size(), 300);
    }

    void encryptedWebhooks()
    {
        FakeHttp secure;
        QVERIFY(secure.start(m_authority));
        Config config = webhookConfig();
        config.webhookUrl = secure.url(u"/secret"_s);
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(u"^notify: webhook failed: SSL certificate problem: .*"_s));
        const QString error = errorOf(config);
        QVERIFY2(error.startsWith(u"SSL certificate problem: ") && !error.contains(u"secret"),
                 qPrintable(error));
        QCOMPARE(secure.requests().size(), 0);

        m_authority.trust();
        QCOMPARE(errorOf(config), QString());
        test::TestAuthority::trustSystem();
        QCOMPARE(secure.requests().size(), 1);
        QCOMPARE(secure.requests().first().target, QByteArray("/secret"));
    }

    /// All at once, since each waits for 10 seconds.
    void serversThatDoNotComeToAnEnd()
    {
        struct Case
        {
            FakeHttp::Reply reply;
            QString error;
            qint64 leastMs = 0;
            qint64 mostMs = 0;
        };
        const QByteArray endless = "HTTP/1.1 200 OK\r\n\r\n";
        const std::vector<Case> cases = {
            {{QByteArray()},                                         u"no data for 10 seconds"_s,    10'000, 14'000   },
            {{"HTTP/1.1 200 OK\r\n"},                                u"no data for 10 seconds"_s,    10'000, 14'000   },
            {{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345"},
             u"no data for 10 seconds"_s,                                                            10'000,
             14'000                                                                                                   },
            {{endless, FakeHttp::Then::Trickle},                     u"the answer takes too long"_s, 11'000, 15'000   },
            {{endless, FakeHttp::Then::Flood},                       u"the answer has no end"_s,     0,      kPromptMs},
        };
        struct Run
        {
            FakeHttp web;
            std::unique_ptr<QThread> thread;
            QJsonArray report;
            qint64 ms = 0;
        };
        std::vector<std::unique_ptr<Run>> runs;
        for (const Case& one : cases) {
            auto run = std::make_unique<Run>();
            QVERIFY(run->web.start());
            run->web.setReply(one.reply);
            expectWarning(u"notify: webhook failed: "_s + one.error);
            Config config = webhookConfig();
            config.webhookUrl = run->web.url(u"/secret"_s);
            run->thread.reset(QThread::create([run = run.get(), config] {
                QElapsedTimer timer;
                timer.start();
                run->report = notify::send(config, kAlert);
                run->ms = timer.elapsed();
            }));
            run->thread->start();
            runs.push_back(std::move(run));
        }
        for (const auto& run : runs)
            QTRY_VERIFY_WITH_TIMEOUT(run->thread->isFinished(), 30'000);
        for (size_t i = 0; i < cases.size(); ++i) {
            const Run& run = *runs.at(i);
            QCOMPARE(run.report.at(0).toObject()[u"error"].toString(), cases.at(i).error);
            QVERIFY2(run.ms >= cases.at(i).leastMs - 600 && run.ms <= cases.at(i).mostMs,
                     qPrintable(u"%1: %2 ms"_s.arg(cases.at(i).error).arg(run.ms)));
            QCOMPARE(run.web.requests().size(), 1);
            QVERIFY(run.web.floodedBytes() < 67'108'864);
        }
    }

    void longAnswersAreFine()
    {
        m_web.setReply(FakeHttp::reply("200 OK", QByteArray(1'048'576, 'x')));
        QCOMPARE(errorOf(webhookConfig()), QString());
        m_web.setReply(FakeHttp::reply("200 OK", QByteArray(1'048'577, 'x')));
        QCOMPARE(errorOf(webhookConfig(), u"the answer has no end"_s), u"the answer has no end"_s);
    }

    void theProcessIsToldToEnd()
    {
        m_web.setReply({QByteArray()});
        QString error;
        QTimer::singleShot(0, qApp, [&] { error = errorOf(webhookConfig(), u"interrupted"_s); });
        QTimer::singleShot(200, qApp, &QCoreApplication::quit);
        QElapsedTimer timer;
        timer.start();
        QCoreApplication::exec();
        QCOMPARE(error, u"interrupted"_s);
        QVERIFY(timer.elapsed() < kPromptMs);
    }
};

QTEST_GUILESS_MAIN(tst_Webhook)
#include "tst_Webhook.moc"
