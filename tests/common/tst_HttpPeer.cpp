#include "common/HttpTest.h"
#include "support/FakeHosts.h"

#include <QSslConfiguration>

using namespace Qt::Literals::StringLiterals;
using namespace tarn::test;
using tarn::http::Request;

namespace {

Answer follow(const QString& url)
{
    Request request{.url = QUrl(url), .redirects = tarn::http::Redirects::Follow};
    request.headers.emplaceBack("Authorization", "Bearer secret");
    return tarn::http::exchange(request, kLimits);
}

FakeHttp::Reply moved(const QString& where)
{
    return FakeHttp::reply("302 Found", {}, "Location: " + where.toUtf8() + "\r\n");
}

} // namespace

/// Whom a request reaches: redirects, certificates, proxies.
class tst_HttpPeer : public HttpTest
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { beginProgram(); }
    void init() { beginTest(); }
    void cleanup() { endTest(); }

    void followedRedirects()
    {
        m_secure.answer([this](const FakeHttp::Request& request) {
            if (request.target == "/start")
                return moved(m_secure.url(u"/absolute"_s));
            return request.target == "/absolute" ? moved(u"relative?x=%2F"_s)
                                                 : FakeHttp::reply("200 OK", "there");
        });
        QCOMPARE(follow(m_secure.url(u"/start"_s)).body, QByteArray("there"));
        QCOMPARE(m_secure.requests().size(), 3);
        QCOMPARE(m_secure.requests().at(0).header("Authorization"), QByteArray("Bearer secret"));
        QCOMPARE(m_secure.requests().at(1).header("Authorization"), QByteArray());
        QCOMPARE(m_secure.requests().at(2).text(), QByteArray("GET /relative?x=%2F\n\n"));
        QCOMPARE(m_secure.requests().at(2).header("Accept-Encoding"), QByteArray("identity"));
    }

    void redirectsAreRefusedUnlessAskedFor()
    {
        m_secure.setReply(moved(m_secure.url(u"/elsewhere"_s)));
        const Answer answer = get(m_secure.url(u"/"_s));
        QCOMPARE(answer.failure, Failure::None);
        QCOMPARE(answer.status, 302);
        QCOMPARE(m_secure.requests().size(), 1);
    }

    void redirectsThatAreNotFollowed_data()
    {
        QTest::addColumn<QString>("where");
        QTest::addColumn<QString>("error");
        const auto notEncrypted = u"redirected to an address that is not https"_s;
        QTest::newRow("not-encrypted") << u"http://127.0.0.1:1/"_s << notEncrypted;
        QTest::newRow("file") << u"file:///etc/passwd"_s << notEncrypted;
        QTest::newRow("other-scheme") << u"gopher://127.0.0.1:1/"_s << notEncrypted;
        QTest::newRow("credentials") << u"https://user:password@127.0.0.1:1/"_s
                                     << u"redirected to an address with a user name"_s;
        QTest::newRow("loop") << u"/"_s << u"redirected more than 5 times"_s;
    }
    void redirectsThatAreNotFollowed()
    {
        QFETCH(const QString, where);
        QFETCH(const QString, error);
        m_secure.setReply(moved(where));
        compare(follow(m_secure.url(u"/"_s)), Failure::Redirected, error);
        QCOMPARE(m_secure.requests().size(), where == u"/"_s ? 6 : 1);
    }

    void mostRedirects()
    {
        int left = 0;
        m_secure.answer([&left](const FakeHttp::Request&) {
            return left-- > 0 ? moved(u"/"_s) : FakeHttp::reply("200 OK", "there");
        });
        left = tarn::http::kRedirects;
        QCOMPARE(follow(m_secure.url(u"/"_s)).body, QByteArray("there"));
        left = tarn::http::kRedirects + 1;
        QCOMPARE(follow(m_secure.url(u"/"_s)).failure, Failure::Redirected);
    }

    void headsOfRedirectsCount()
    {
        const QByteArray large = "X: " + QByteArray(11'000, 'x') + "\r\n";
        m_secure.answer([&](const FakeHttp::Request&) {
            return FakeHttp::reply("302 Found", {}, "Location: /\r\n" + large);
        });
        QCOMPARE(follow(m_secure.url(u"/"_s)).failure, Failure::HeadTooLong);
        QCOMPARE(m_secure.requests().size(), 6);
    }

    void authoritiesThatAreNotTrusted()
    {
        QCOMPARE(tarn::http::problem(get(m_secure.url(u"/"_s))), QString());
        for (const bool system : {true, false}) {
            // The second time without a list: then it is the system's folders.
            TestAuthority::trustSystem();
            if (!system) {
                QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
                configuration.setCaCertificates({});
                QSslConfiguration::setDefaultConfiguration(configuration);
            }
            const Answer answer = get(m_secure.url(u"/"_s));
            QCOMPARE(answer.failure, Failure::Network);
            QVERIFY2(answer.error.contains(u"certificate"), qPrintable(answer.error));
        }
        QCOMPARE(m_secure.requests().size(), 1);
    }

    void nameOfAnotherHost()
    {
        TestAuthority other;
        QVERIFY(other.make({u"other.example.org"_s}));
        other.trust();
        FakeHttp web;
        QVERIFY(web.start(other));
        const Answer answer = get(web.url(u"/"_s));
        QCOMPARE(answer.failure, Failure::Network);
        QVERIFY2(answer.error.contains(u"127.0.0.1"), qPrintable(answer.error));
        QCOMPARE(web.requests().size(), 0);
    }

    void hostsBehindAProxy()
    {
        FakeHosts hosts;
        QVERIFY(hosts.start({u"www.example.org"_s}));
        hosts.answer([](const FakeHosts::Request&) { return FakeHosts::Reply{.body = "behind"}; });
        hosts.capture();
        QCOMPARE(get(u"https://www.example.org/"_s).body, QByteArray("behind"));
        QCOMPARE(hosts.complaints(), QStringList());
        // Never for loopback addresses.
        hosts.authority().trust();
        m_web.setReply(FakeHttp::reply("200 OK", "direct"));
        QCOMPARE(get(m_web.url(u"/"_s)).body, QByteArray("direct"));
        QCOMPARE(get(m_web.url(u"/"_s).replace(u"127.0.0.1"_s, u"localhost"_s)).body, QByteArray("direct"));
        QCOMPARE(hosts.requests().size(), 1);
        hosts.close();
        compare(get(u"https://www.example.org/"_s), Failure::Network, u"Proxy connection refused"_s);
    }

    void variablesOfTheLibraryAreNotRead()
    {
        qputenv("ALL_PROXY", m_web.url(u""_s).toUtf8());
        qputenv("http_proxy", m_web.url(u""_s).toUtf8());
        // Qt was told that there is none.
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        get(u"http://host.invalid/"_s);
        QCOMPARE(m_web.connections(), 0);
        qunsetenv("ALL_PROXY");
        qunsetenv("http_proxy");
    }

    void plainRequestsGoThroughAProxyAsTheyAre()
    {
        QNetworkProxy::setApplicationProxy({QNetworkProxy::HttpProxy, u"127.0.0.1"_s, m_web.serverPort()});
        m_web.setReply(FakeHttp::reply("200 OK", "fetched"));
        QCOMPARE(get(u"http://www.example.org/a"_s).body, QByteArray("fetched"));
        QCOMPARE(m_web.requests().constFirst().target, QByteArray("http://www.example.org/a"));
    }

    void proxyThatAsksForASignIn()
    {
        QNetworkProxy::setApplicationProxy(
            {QNetworkProxy::HttpProxy, u"127.0.0.1"_s, m_web.serverPort(), u"us\u00e9r"_s, u"p:w"_s});
        m_web.setReply(FakeHttp::reply("407 Who", {}, "Proxy-Authenticate: Basic realm=\"x\"\r\n"));
        Request request{.url = QUrl(u"https://www.example.org/"_s)};
        request.headers.emplaceBack("Authorization", "Bearer secret");
        QCOMPARE(tarn::http::exchange(request, kLimits).failure, Failure::Network);
        QCOMPARE(m_web.requests().constLast().method, QByteArray("CONNECT"));
        QCOMPARE(m_web.requests().constLast().target, QByteArray("www.example.org:443"));
        QCOMPARE(m_web.requests().constLast().header("Proxy-Authorization"),
                 "Basic " + QByteArray("us\xc3\xa9r:p:w").toBase64());
        for (const FakeHttp::Request& seen : m_web.requests())
            QCOMPARE(seen.header("Authorization"), QByteArray());
        QCOMPARE(m_web.requests().size(), 2);
    }

    void proxyWithoutAnEnd()
    {
        QNetworkProxy::setApplicationProxy({QNetworkProxy::HttpProxy, u"127.0.0.1"_s, m_web.serverPort()});
        const QByteArray field = "X: xxxxxxxxxxxxxx\r\n";
        m_web.setReply({"HTTP/1.1 200 OK\r\n", FakeHttp::Then::Flood, field});
        m_web.setReply({"HTTP/1.1 200 OK\r\n" + field, FakeHttp::Then::Flood, field});
        QCOMPARE(get(u"https://www.example.org/"_s).failure, Failure::HeadTooLong);
        QVERIFY(m_web.floodedBytes() < kFloodedBytes);
    }
};

QTEST_GUILESS_MAIN(tst_HttpPeer)
#include "tst_HttpPeer.moc"
