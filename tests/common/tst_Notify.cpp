#include "common/NotifyTest.h"
#include "common/NotifyText.h"
#include "support/FakeSmtp.h"
#include "support/MailTools.h"
#include "support/Zone.h"

#include <QDateTime>
#include <QFile>
#include <QSettings>
#include <QSysInfo>

#include <optional>

using namespace Qt::Literals::StringLiterals;
using namespace tarn;
using namespace tarn::test;

namespace {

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

} // namespace

/// The settings of the channels, and a message over each of them and over both.
class tst_Notify : public NotifyTest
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

    int m_files = 0;

private Q_SLOTS:
    void initTestCase() { beginProgram(); }
    void init() { beginTest(); }
    void cleanup() { endTest(); }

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
