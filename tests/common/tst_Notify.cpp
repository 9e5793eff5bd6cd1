#include "common/Notify.h"
#include "common/NotifyText.h"
#include "common/Webhook.h"
#include "support/FakeHttp.h"
#include "support/FakeSmtp.h"
#include "support/MailTools.h"
#include "support/TestAuthority.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QRegularExpression>
#include <QSettings>
#include <QSysInfo>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <ctime>
#include <memory>
#include <optional>
#include <vector>

using namespace Qt::Literals::StringLiterals;
using namespace tarn;
using notify::Config;
using notify::Message;
using test::FakeHttp;

namespace {

const Message kAlert{u"memory"_s, u"RAM"_s, u"Memory 93% used"_s};

/// Longer than anything takes that does not wait out a time limit.
constexpr qint64 kPromptMs = 9'000;

/// The fields, one a line.
QString dump(const Config& config)
{
    return QStringList{u"host=%1"_s.arg(config.host),
                       u"panelUrl="_s + config.panelUrl,
                       u"webhookUrl="_s + config.webhookUrl,
                       u"webhookFormat="_s + config.webhookFormat,
                       u"smtpHost="_s + config.smtpHost,
                       u"smtpPort="_s + QString::number(config.smtpPort),
                       u"smtpSecurity="_s + config.smtpSecurity,
                       u"smtpUser="_s + config.smtpUser,
                       u"smtpPassword="_s + config.smtpPassword,
                       u"mailFrom="_s + config.mailFrom,
                       u"mailTo="_s + config.mailTo.join(u'|')}
        .join(u'\n');
}

QByteArray compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QByteArray compact(const QJsonArray& array)
{
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

/// @p text without what the clock decides.
QByteArray timeless(const QByteArray& text)
{
    static const QRegularExpression time(u"Time: \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d UTC"_s);
    static const QRegularExpression at(u"\"at\":\\d{10},"_s);
    QString plain = QString::fromUtf8(text);
    return plain.replace(time, u"Time: <time>"_s).replace(at, u"\"at\":<seconds>,"_s).toUtf8();
}

/// This process's time zone while it lives.
class Zone
{
public:
    explicit Zone(const QByteArray& name) { set(name); }
    ~Zone() { set("UTC"); }
    Zone(const Zone&) = delete;
    Zone& operator=(const Zone&) = delete;

private:
    static void set(const QByteArray& name)
    {
        qputenv("TZ", name);
        tzset();
    }
};

} // namespace

class tst_Notify : public QObject
{
    Q_OBJECT

private:
    Config loaded(const QByteArray& contents)
    {
        const QString path = m_folder.filePath(u"settings-%1.ini"_s.arg(++m_files));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(contents) != contents.size())
            qFatal("cannot write %s", qPrintable(path));
        file.close();
        return notify::load(QSettings(path, QSettings::IniFormat));
    }

    Config webhookConfig(const QString& path = u"/topic"_s) const
    {
        Config config;
        config.host = u"web1"_s;
        config.webhookUrl = m_web.url(path);
        config.webhookFormat = u"ntfy"_s;
        return config;
    }

    static Config mailConfig(quint16 port)
    {
        Config config;
        config.host = u"web1"_s;
        config.smtpHost = u"127.0.0.1"_s;
        config.smtpPort = port;
        config.smtpSecurity = u"none"_s;
        config.mailFrom = u"tarn@example.org"_s;
        config.mailTo = QStringList{u"admin@example.org"_s};
        return config;
    }

    static void expectWarning(const QString& text) { QTest::ignoreMessage(QtWarningMsg, qPrintable(text)); }

    /// The error of the only channel, whose failure is in the log too; empty when it has succeeded.
    static QString errorOf(const Config& config, const QString& logged = {})
    {
        const QString channel = config.webhookUrl.isEmpty() ? u"email"_s : u"webhook"_s;
        if (!logged.isEmpty())
            expectWarning(u"notify: %1 failed: %2"_s.arg(channel, logged));
        const QJsonArray report = notify::send(config, kAlert);
        const QJsonObject entry = report.at(0).toObject();
        const bool isRight = report.size() == 1 && entry[u"channel"].toString() == channel
                             && entry[u"ok"].toBool() != entry.contains(u"error");
        return isRight ? entry[u"error"].toString() : u"odd report: "_s + QString::fromUtf8(compact(report));
    }

    /// A port on which nobody listens.
    static quint16 freePort()
    {
        QTcpServer gone;
        gone.listen(QHostAddress::LocalHost);
        return gone.serverPort();
    }

    FakeHttp m_web;
    test::TestAuthority m_authority;
    QTemporaryDir m_folder;
    int m_files = 0;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_web.start());
        QVERIFY(m_authority.make({u"127.0.0.1"_s}));
    }

    void init() { QTest::failOnWarning(QRegularExpression(u".?"_s)); }

    void cleanup()
    {
        m_web.reset();
        QLocale::setDefault(QLocale::c());
    }

    void load_data()
    {
        QTest::addColumn<QByteArray>("settings"); // of the section "notify"
        QTest::addColumn<QStringList>("fields");  // that are not at their defaults
        QTest::newRow("nothing") << QByteArray() << QStringList();
        QTest::newRow("host-name") << QByteArray("host_name=web1") << QStringList{u"host=web1"_s};
        QTest::newRow("host-name-empty") << QByteArray("host_name=") << QStringList{u"host="_s};
        QTest::newRow("panel") << QByteArray("[web]\npublic_url=https://panel.example.org")
                               << QStringList{u"panelUrl=https://panel.example.org/#/health"_s};
        QTest::newRow("panel-with-slash") << QByteArray("[web]\npublic_url=https://panel.example.org/")
                                          << QStringList{u"panelUrl=https://panel.example.org//#/health"_s};
        QTest::newRow("panel-empty") << QByteArray("[web]\npublic_url=") << QStringList();
        QTest::newRow("webhook") << QByteArray("webhook_url=https://ntfy.example.org/x\nwebhook_format=NTFY")
                                 << QStringList{u"webhookUrl=https://ntfy.example.org/x"_s,
                                                u"webhookFormat=NTFY"_s};
        QTest::newRow("webhook-with-commas") << QByteArray("webhook_url=\"https://example.org/a,b;c\"")
                                             << QStringList{u"webhookUrl=https://example.org/a,b;c"_s};
        QTest::newRow("smtp-host") << QByteArray("smtp_host=mail.example.org")
                                   << QStringList{u"smtpHost=mail.example.org"_s};
        QTest::newRow("ssl") << QByteArray("smtp_security=ssl") << QStringList{u"smtpPort=465"_s};
        QTest::newRow("starttls") << QByteArray("smtp_security=starttls")
                                  << QStringList{u"smtpSecurity=starttls"_s, u"smtpPort=587"_s};
        QTest::newRow("none") << QByteArray("smtp_security=none")
                              << QStringList{u"smtpSecurity=none"_s, u"smtpPort=25"_s};
        QTest::newRow("starttls-upper-case") << QByteArray("smtp_security=STARTTLS")
                                             << QStringList{u"smtpSecurity=STARTTLS"_s, u"smtpPort=25"_s};
        QTest::newRow("ssl-with-blank")
            << QByteArray("smtp_security=\"ssl \"") << QStringList{u"smtpSecurity=ssl "_s, u"smtpPort=25"_s};
        QTest::newRow("security-empty")
            << QByteArray("smtp_security=") << QStringList{u"smtpSecurity="_s, u"smtpPort=25"_s};
        QTest::newRow("port") << QByteArray("smtp_security=starttls\nsmtp_port=2525")
                              << QStringList{u"smtpSecurity=starttls"_s, u"smtpPort=2525"_s};
        QTest::newRow("port-no-number") << QByteArray("smtp_port=smtps") << QStringList{u"smtpPort=0"_s};
        QTest::newRow("port-empty") << QByteArray("smtp_port=") << QStringList{u"smtpPort=0"_s};
        QTest::newRow("port-too-great") << QByteArray("smtp_port=70000") << QStringList{u"smtpPort=70000"_s};
        QTest::newRow("port-beyond-32-bits")
            << QByteArray("smtp_port=4294967321") << QStringList{u"smtpPort=0"_s};
        QTest::newRow("user-is-sender")
            << QByteArray("smtp_user=alerts@example.org")
            << QStringList{u"smtpUser=alerts@example.org"_s, u"mailFrom=alerts@example.org"_s};
        QTest::newRow("user-and-sender")
            << QByteArray("smtp_user=alerts\nsmtp_password=\" s3;cret \"\nmail_from=tarn@example.org")
            << QStringList{u"smtpUser=alerts"_s, u"smtpPassword= s3;cret "_s, u"mailFrom=tarn@example.org"_s};
        QTest::newRow("sender-set-empty") << QByteArray("smtp_user=alerts\nmail_from=")
                                          << QStringList{u"smtpUser=alerts"_s, u"mailFrom="_s};
        QTest::newRow("one-recipient")
            << QByteArray("mail_to=a@example.org") << QStringList{u"mailTo=a@example.org"_s};
        QTest::newRow("recipients-as-list") << QByteArray("mail_to=b@example.org, a@example.org")
                                            << QStringList{u"mailTo=b@example.org|a@example.org"_s};
        QTest::newRow("recipients-as-text") << QByteArray("mail_to=\" a@example.org ,, b@example.org \"")
                                            << QStringList{u"mailTo=a@example.org|b@example.org"_s};
        QTest::newRow("recipients-as-list-with-holes")
            << QByteArray("mail_to=a@example.org, , b@example.org,")
            << QStringList{u"mailTo=a@example.org|b@example.org"_s};
        QTest::newRow("recipients-all-empty") << QByteArray("mail_to=\" , ,\"") << QStringList();
        QTest::newRow("beyond-ascii")
            << QByteArray("host_name=w\xc3\xa9") + "b1" << QStringList{u"host=wéb1"_s};
    }
    void load()
    {
        QFETCH(const QByteArray, settings);
        QFETCH(const QStringList, fields);
        QString expected = u"host=%1\npanelUrl=\nwebhookUrl=\nwebhookFormat=ntfy\nsmtpHost=\nsmtpPort=465\n"
                           "smtpSecurity=ssl\nsmtpUser=\nsmtpPassword=\nmailFrom=\nmailTo="_s;
        expected = expected.arg(QSysInfo::machineHostName());
        for (const QString& field : fields) {
            const QString name = field.section(u'=', 0, 0);
            const QRegularExpression line(u"^%1=.*$"_s.arg(name), QRegularExpression::MultilineOption);
            expected.replace(line, field);
        }
        QCOMPARE(dump(loaded("[notify]\n" + settings + '\n')), expected);
    }

    void defaultsOfAConfig()
    {
        QCOMPARE(dump(Config()), u"host=\npanelUrl=\nwebhookUrl=\nwebhookFormat=\nsmtpHost=\nsmtpPort=465\n"
                                 "smtpSecurity=\nsmtpUser=\nsmtpPassword=\nmailFrom=\nmailTo="_s);
    }

    void describe_data()
    {
        QTest::addColumn<QByteArray>("settings");
        QTest::addColumn<QByteArray>("json");
        const QByteArray mail = "smtp_host=mail.example.org\nmail_to=a@example.org, b@example.org\n";
        const QByteArray mailJson = "\"email\":\"to a@example.org, b@example.org via mail.example.org:465\"";
        const QByteArray hook = "webhook_url=https://user:pass@ntfy.example.org:8443/secret?token=secret\n";
        const QByteArray hookJson = "\"webhook\":\"ntfy · ntfy.example.org\"";
        QTest::newRow("nothing") << QByteArray() << QByteArray("{}");
        QTest::newRow("webhook") << hook << '{' + hookJson + '}';
        QTest::newRow("mail") << mail << '{' + mailJson + '}';
        QTest::newRow("both") << hook + mail << '{' + mailJson + ',' + hookJson + '}';
        QTest::newRow("host-without-recipients")
            << QByteArray("smtp_host=mail.example.org") << QByteArray("{}");
        QTest::newRow("recipients-without-host") << QByteArray("mail_to=a@example.org") << QByteArray("{}");
        QTest::newRow("placeholders-stay")
            << QByteArray("webhook_url=http://example.org/\nwebhook_format=%2\nsmtp_host=%3\nmail_to=%2@%3")
            << QByteArray("{\"email\":\"to %2@%3 via %3:465\",\"webhook\":\"%2 · example.org\"}");
        QTest::newRow("address-without-scheme")
            << QByteArray("webhook_url=ntfy.example.org/secret") << QByteArray("{\"webhook\":\"ntfy · \"}");
        QTest::newRow("address-is-none")
            << QByteArray("webhook_url=\"http://a b/secret\"") << QByteArray("{\"webhook\":\"ntfy · \"}");
    }
    void describe()
    {
        QFETCH(const QByteArray, settings);
        QTEST(compact(notify::describe(loaded("[notify]\n" + settings + '\n'))), "json");
    }

    void title_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<Message>("message");
        QTest::addColumn<QString>("title");
        QTest::newRow("open") << u"web1"_s << kAlert << u"[web1] Memory 93% used"_s;
        QTest::newRow("cleared") << u"web1"_s
                                 << Message{u"memory"_s, u"RAM"_s, u"Memory 93% used"_s, true, 60}
                                 << u"[web1] Cleared: Memory 93% used"_s;
        QTest::newRow("test") << u"web1"_s << Message{u"test"_s, {}, u"Test message"_s}
                              << u"[web1] Test message"_s;
        QTest::newRow("nothing") << QString() << Message() << u"[] "_s;
        QTest::newRow("placeholders-stay")
            << u"%2"_s << Message{u"disk"_s, u"/%1"_s, u"Disk /%1 is 95% full"_s, true}
            << u"[%2] Cleared: Disk /%1 is 95% full"_s;
    }
    void title()
    {
        QFETCH(const QString, host);
        QFETCH(const Message, message);
        Config config;
        config.host = host;
        QTEST(notify::title(config, message), "title");
    }

    void body_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("panel");
        QTest::addColumn<Message>("message");
        QTest::addColumn<QString>("body");
        const QString time = u"\n\nTime: 2024-06-05 09:07 UTC"_s;
        const QString panel = u"https://panel.example.org/#/health"_s;
        QTest::newRow("open") << u"web1"_s << QString() << kAlert << u"Memory 93% used on web1."_s + time;
        QTest::newRow("open-and-panel")
            << u"web1"_s << panel << kAlert
            << u"Memory 93% used on web1."_s + time + u"\nServer health: "_s + panel;
        QTest::newRow("cleared") << u"web1"_s << QString()
                                 << Message{u"memory"_s, u"RAM"_s, u"Memory 93% used"_s, true, 5'400}
                                 << u"Back to normal after 1 h 30 min. The alert was: Memory 93% used."_s
                                        + time;
        QTest::newRow("test") << u"web1"_s << panel << Message{u"test"_s, u"s"_s, u"the text"_s}
                              << u"This is a test from Tarnhold on web1. Notifications reach you here."_s
                                     + time + u"\nServer health: "_s + panel;
        QTest::newRow("test-that-is-cleared")
            << u"web1"_s << QString() << Message{u"test"_s, u"s"_s, u"the text"_s, true, 60}
            << u"This is a test from Tarnhold on web1. Notifications reach you here."_s + time;
        QTest::newRow("test-in-upper-case")
            << u"web1"_s << QString() << Message{u"TEST"_s, u"s"_s, u"Text"_s} << u"Text on web1."_s + time;
        QTest::newRow("beyond-ascii") << u"wéb1"_s << QString() << Message{u"disk"_s, u"/ü"_s, u"磁盘 🔔"_s}
                                      << u"磁盘 🔔 on wéb1."_s + time;
        QTest::newRow("placeholders-stay") << u"%1"_s << u"%1%2"_s << Message{u"disk"_s, u"/%1"_s, u"%2 %1"_s}
                                           << u"%2 %1 on %1."_s + time + u"\nServer health: %1%2"_s;
        QTest::newRow("placeholders-stay-in-the-end")
            << u"web1"_s << QString() << Message{u"disk"_s, u"/%1"_s, u"%1%2"_s, true, 60}
            << u"Back to normal after 1 min. The alert was: %1%2."_s + time;
        QTest::newRow("placeholders-stay-in-the-test")
            << u"%1%2"_s << QString() << Message{u"test"_s, {}, {}}
            << u"This is a test from Tarnhold on %1%2. Notifications reach you here."_s + time;
    }
    void body()
    {
        QFETCH(const QString, host);
        QFETCH(const QString, panel);
        QFETCH(const Message, message);
        Config config;
        config.host = host;
        config.panelUrl = panel;
        QTEST(notify::body(config, message, QDateTime(QDate(2024, 6, 5), QTime(9, 7, 59))), "body");
    }

    void bodyHasTheTimeOfNow()
    {
        const QDateTime before = QDateTime::currentDateTime();
        const QString body = notify::body(Config(), kAlert);
        const QDateTime after = QDateTime::currentDateTime();
        QVERIFY2(body == notify::body(Config(), kAlert, before)
                     || body == notify::body(Config(), kAlert, after),
                 qPrintable(body));
    }

    void localTime_data()
    {
        QTest::addColumn<QByteArray>("zone");
        QTest::addColumn<QDateTime>("utc");
        QTest::addColumn<QString>("time");
        const auto utc = [](int month, int hour, int minute) {
            return QDateTime(QDate(2024, month, 15), QTime(hour, minute), Qt::UTC);
        };
        QTest::newRow("utc") << QByteArray("UTC") << utc(6, 9, 7) << u"2024-06-15 09:07 UTC"_s;
        QTest::newRow("summer") << QByteArray("Europe/Berlin") << utc(6, 9, 7) << u"2024-06-15 11:07 CEST"_s;
        QTest::newRow("winter") << QByteArray("Europe/Berlin") << utc(1, 9, 7) << u"2024-01-15 10:07 CET"_s;
        QTest::newRow("half-an-hour")
            << QByteArray("Asia/Kolkata") << utc(6, 9, 7) << u"2024-06-15 14:37 IST"_s;
        QTest::newRow("the-day-before")
            << QByteArray("America/New_York") << utc(6, 3, 30) << u"2024-06-14 23:30 EDT"_s;
        QTest::newRow("zone-without-a-name")
            << QByteArray("Asia/Kathmandu") << utc(6, 9, 7) << u"2024-06-15 14:52 +0545"_s;
        QTest::newRow("after-noon") << QByteArray("UTC") << utc(6, 21, 7) << u"2024-06-15 21:07 UTC"_s;
    }
    void localTime()
    {
        QFETCH(const QByteArray, zone);
        QFETCH(const QDateTime, utc);
        QFETCH(const QString, time);
        const Zone local(zone);
        for (const char* language : {"C", "de_DE", "ar_EG", "fa_IR"}) {
            QLocale::setDefault(QLocale(QString::fromLatin1(language)));
            QCOMPARE(notify::body(Config(), kAlert, utc.toLocalTime()),
                     u"Memory 93% used on .\n\nTime: "_s + time);
        }
    }

    void duration_data()
    {
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("text");
        const auto row = [](qint64 seconds, const QString& text) {
            QTest::addRow("%lld", static_cast<long long>(seconds)) << seconds << text;
        };
        row(-86'400, u"1 min"_s); // the clock was set back
        row(-1, u"1 min"_s);
        row(0, u"1 min"_s);
        row(59, u"1 min"_s);
        row(60, u"1 min"_s);
        row(119, u"1 min"_s);
        row(120, u"2 min"_s);
        row(3'599, u"59 min"_s);
        row(3'600, u"1 h 0 min"_s);
        row(3'659, u"1 h 0 min"_s);
        row(3'660, u"1 h 1 min"_s);
        row(7'199, u"1 h 59 min"_s);
        row(86'399, u"23 h 59 min"_s);
        row(86'400, u"1 days 0 h"_s);
        row(89'999, u"1 days 0 h"_s);
        row(90'000, u"1 days 1 h"_s);
        row(172'799, u"1 days 23 h"_s);
        row(172'800, u"2 days 0 h"_s);
        row(std::numeric_limits<qint64>::max(), u"106751991167300 days 15 h"_s);
    }
    void duration()
    {
        QFETCH(const qint64, seconds);
        QFETCH(const QString, text);
        const QString body = notify::body(Config(), {u"memory"_s, u"RAM"_s, u"Text"_s, true, seconds});
        QVERIFY2(body.startsWith(u"Back to normal after "_s + text + u". The alert was: Text.\n\nTime: "_s),
                 qPrintable(body));
    }

    void result()
    {
        QCOMPARE(compact(notify::result(u"email"_s, u""_s)),
                 QByteArray("{\"channel\":\"email\",\"ok\":true}"));
        QCOMPARE(compact(notify::result(u"webhook"_s, u"no"_s)),
                 QByteArray("{\"channel\":\"webhook\",\"error\":\"no\",\"ok\":false}"));
    }

    void nothingConfigured()
    {
        QCOMPARE(notify::send(Config(), kAlert), QJsonArray());
        Config config;
        config.smtpHost = u"mail.example.org"_s;
        QCOMPARE(notify::send(config, kAlert), QJsonArray());
        config.smtpHost.clear();
        config.mailTo = QStringList{u"admin@example.org"_s};
        QCOMPARE(notify::send(config, kAlert), QJsonArray());
    }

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

    void mail()
    {
        test::FakeSmtp server;
        QVERIFY(server.takeMail());
        Config config = mailConfig(server.port());
        config.panelUrl = u"https://panel.example.org/#/health"_s;
        const Message message{u"disk"_s, u"/srv/größe"_s, u"Disk /srv/größe is 95% full"_s, true, 5'400};
        QCOMPARE(compact(notify::send(config, message)), QByteArray("[{\"channel\":\"email\",\"ok\":true}]"));
        server.stop();
        QCOMPARE(server.mails().size(), 1);
        QCOMPARE(server.complaints(), QStringList());
        const QJsonObject mail = test::parsedMail(server.mails().first());
        QCOMPARE(mail[u"subject"].toString(), u"[web1] Cleared: Disk /srv/größe is 95% full"_s);
        QCOMPARE(timeless(mail[u"text"].toString().toUtf8()),
                 QByteArray("Back to normal after 1 h 30 min. The alert was: Disk /srv/größe is 95% full.\n\n"
                            "Time: <time>\nServer health: https://panel.example.org/#/health"));
        QCOMPARE(mail[u"to"].toArray(), QJsonArray({u"admin@example.org"_s}));
        QVERIFY(std::abs(mail[u"at"].toInteger() - QDateTime::currentSecsSinceEpoch()) < 60);
    }

    void unencryptedMail_data()
    {
        QTest::addColumn<QString>("security");
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("attempted");
        const auto row = [](const QString& security, const QString& host, bool attempted) {
            QTest::addRow("%s-%s", qPrintable(security), qPrintable(host)) << security << host << attempted;
        };
        row(u"none"_s, u"127.0.0.1"_s, true);
        row(u"none"_s, u"localhost"_s, true);
        row(u"none"_s, u"localhost.localdomain"_s, false);
        row(u"none"_s, u"LOCALHOST"_s, false);
        row(u"none"_s, u"127.0.0.2"_s, false);
        row(u"none"_s, u"::1"_s, false);
        row(u"none"_s, u" localhost"_s, false);
        row(u"none"_s, u"mail.example.org"_s, false);
        row(u"None"_s, u"mail.example.org"_s, false);
        row(u"SSL"_s, u"mail.example.org"_s, false);
        row(u"tls"_s, u"mail.example.org"_s, false);
        row(u"StartTLS"_s, u"mail.example.org"_s, false);
        row(u""_s, u"mail.example.org"_s, false);
        row(u"tls"_s, u"127.0.0.1"_s, true);
        row(u""_s, u"localhost"_s, true);
    }
    void unencryptedMail()
    {
        QFETCH(const QString, security);
        QFETCH(const QString, host);
        QFETCH(const bool, attempted);
        test::FakeSmtp server;
        QVERIFY(server.takeMail());
        Config config = mailConfig(server.port());
        config.smtpSecurity = security;
        config.smtpHost = host;
        const QString error =
            attempted ? QString() : u"smtp_security=none is only allowed for a relay on this machine"_s;
        QCOMPARE(errorOf(config, error), error);
        server.stop();
        QCOMPARE(server.sessions(), attempted ? 1 : 0);
    }

    void errorsStayOnTheirLine()
    {
        Config config = mailConfig(0);
        config.smtpSecurity = u"ssl"_s;
        config.smtpHost = u"mail\nnotify: x"_s;
        const QString error = u"cannot connect to mail notify: x:0: no such port"_s;
        QCOMPARE(errorOf(config, error), error);
    }

    void bothChannels()
    {
        test::FakeSmtp server;
        QVERIFY(server.takeMail());
        Config config = mailConfig(server.port());
        config.webhookUrl = m_web.url(u"/topic"_s);
        QCOMPARE(compact(notify::send(config, kAlert)),
                 QByteArray("[{\"channel\":\"webhook\",\"ok\":true},{\"channel\":\"email\",\"ok\":true}]"));
        QCOMPARE(m_web.requests().size(), 1);
        QCOMPARE(server.mails().size(), 1);
    }

    void oneChannelFailsAlone()
    {
        test::FakeSmtp server;
        QVERIFY(server.takeMail());
        Config config = mailConfig(server.port());
        config.webhookUrl = u"nonsense"_s;
        expectWarning(u"notify: webhook failed: webhook_url is not an http or https address"_s);
        QCOMPARE(compact(notify::send(config, kAlert)),
                 QByteArray("[{\"channel\":\"webhook\",\"error\":\"webhook_url is not an http or https "
                            "address\",\"ok\":false},{\"channel\":\"email\",\"ok\":true}]"));
        QCOMPARE(server.mails().size(), 1);

        config.webhookUrl = m_web.url(u"/topic"_s);
        config.mailFrom = u"the collector"_s;
        expectWarning(u"notify: email failed: \"the collector\" is not a plain mail address"_s);
        const QJsonArray report = notify::send(config, kAlert);
        QCOMPARE(report.size(), 2);
        QVERIFY(report.at(0).toObject()[u"ok"].toBool());
        QVERIFY(!report.at(1).toObject()[u"ok"].toBool());
        QCOMPARE(m_web.requests().size(), 1);
    }

    void withoutASenderItIsStillAMail()
    {
        test::FakeSmtp server;
        QVERIFY(server.takeMail());
        Config config = mailConfig(server.port());
        config.mailFrom.clear();
        QCOMPARE(compact(notify::send(config, kAlert)), "[{\"channel\":\"email\",\"ok\":true}]");
        QVERIFY(server.commands().contains("MAIL FROM:<>"));
    }

    void allChannelsSayTheSameTime()
    {
        test::FakeSmtp server;
        QVERIFY(server.takeMail());
        Config config = mailConfig(server.port());
        config.webhookUrl = m_web.url(u"/topic"_s);
        config.webhookFormat = u"json"_s;
        // As if the webhook's answer came three hours later.
        std::optional<Zone> later;
        m_web.answer([&later](const FakeHttp::Request&) {
            later.emplace("TST-3");
            return FakeHttp::reply("200 OK");
        });
        QCOMPARE(notify::send(config, kAlert).size(), 2);
        QVERIFY(later);
        QCOMPARE(m_web.requests().size(), 1);
        const QJsonObject posted = m_web.requests().first().json();
        QCOMPARE(server.mails().size(), 1);
        QCOMPARE(test::parsedMail(server.mails().first())[u"text"].toString(), posted[u"message"].toString());
        QCOMPARE(
            QDateTime::fromSecsSinceEpoch(posted[u"at"].toInteger(), Qt::UTC).toString(u"yyyy-MM-dd HH:mm"_s),
            posted[u"message"].toString().section(u"Time: "_s, 1).section(u" UTC"_s, 0, 0));
        QCOMPARE(server.complaints(), QStringList());
    }

    void bothChannelsFail()
    {
        static QStringList logged;
        logged.clear();
        Config config = mailConfig(freePort());
        config.webhookUrl = u"http://127.0.0.1:%1/secret"_s.arg(freePort());
        const QtMessageHandler before =
            qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
                logged << (type == QtWarningMsg ? message : u"no warning: "_s + message);
            });
        const QJsonArray report = notify::send(config, kAlert);
        qInstallMessageHandler(before);
        const QString refused = u"cannot connect to 127.0.0.1:%1: Connection refused"_s.arg(config.smtpPort);
        QCOMPARE(logged, QStringList({u"notify: webhook failed: Connection refused"_s,
                                      u"notify: email failed: "_s + refused}));
        QCOMPARE(report, QJsonArray({notify::result(u"webhook"_s, u"Connection refused"_s),
                                     notify::result(u"email"_s, refused)}));
    }
};

QTEST_GUILESS_MAIN(tst_Notify)
#include "tst_Notify.moc"
