// Time against size, for every function that takes bytes of strangers and peers: what hostile texts cost
// beside plain ones of the same length in the same place, and how their cost grows. An exponent of 1 is in
// proportion.

#include "analytics/Classifier.h"
#include "analytics/GeoIp.h"
#include "analytics/LogParser.h"
#include "analytics/UrlText.h"
#include "collect/HostFiles.h"
#include "collect/LogSource.h"
#include "collect/StatusPage.h"
#include "common/Db.h"
#include "common/Log.h"
#include "common/Mounts.h"
#include "common/Notify.h"
#include "common/NotifyText.h"
#include "common/Smtp.h"
#include "common/System.h"
#include "common/Webhook.h"
#include "support/CpuTime.h"
#include "support/HostileTexts.h"

#include <QJsonArray>
#include <QString>

#include <cmath>
#include <cstdio>
#include <functional>

using namespace Qt::Literals::StringLiterals;
using namespace tarn;

namespace {

constexpr qsizetype kKiB = 1024;
constexpr qsizetype kShort = 4 * kKiB;
constexpr qsizetype kLargest = 64 * kKiB;
constexpr qsizetype kSlice = 8 * 1024 * kKiB;

/// From here to kLargest the growth is measured: long enough for the clock, and for the caches to be full.
constexpr qsizetype kManyTimesLargest = 16 * kLargest;

/// Makes of a text what is then measured.
using Prepare = std::function<std::function<void()>(const QByteArray&)>;

struct Place
{
    const char* name;
    Prepare prepare;
    bool hasLines = false;
};

/// @p job for the text that @p whole makes of a field's.
template <typename Whole, typename Job>
Prepare with(Whole whole, Job job)
{
    return [=](const QByteArray& field) { return [job, text = whole(field)] { job(text); }; };
}

/// @p job for what @p before and a field make.
template <typename Job>
Prepare behind(const QByteArray& before, Job job)
{
    return with([before](const QByteArray& t) { return before + t; }, job);
}

/// At most as long as @p text in UTF-8, also where that is none.
QString decoded(const QByteArray& text)
{
    return QString::fromUtf8(QString::fromUtf8(text).toUtf8().left(text.size()));
}

QByteArray line(const QByteArray& target, const QByteArray& referrer, const QByteArray& agent,
                const QByteArray& user = "-", const QByteArray& rest = {})
{
    return "192.0.2.17 - " + user + " [10/Oct/2024:13:55:36 +0200] \"GET " + target
           + " HTTP/1.1\" 200 23261 \"" + referrer + "\" \"" + agent + '"' + rest;
}

/// What is done with each line of a log before it is stored.
void buildHit(QByteArrayView text)
{
    const std::optional<analytics::LogLine> log = analytics::parseCombined(text);
    if (!log)
        return;
    const qsizetype mark = log->target.indexOf('?');
    analytics::isPage(log->method,
                      analytics::percentDecoded(log->target.left(mark < 0 ? log->target.size() : mark)));
    analytics::classifySource(log->referrer, log->target, u"example.org"_s);
    analytics::classifyClient(log->userAgent);
}

QList<Place> logPlaces()
{
    const auto parse = [](const QByteArray& text) { analytics::parseCombined(text); };
    const auto hit = [](const QByteArray& text) { buildHit(text); };
    const auto furtherFields = [](const QByteArray& t) { return line("/", "-", "x", "-", ' ' + t); };
    const auto user = [](const QByteArray& t) { return line("/", "-", "x", t); };
    const auto path = [](const QByteArray& t) { return line("/" + t, "-", "x"); };
    const auto query = [](const QByteArray& t) { return line("/?" + t, "-", "x"); };
    const auto referrer = [](const QByteArray& t) { return line("/", "http://" + t, "x"); };
    const auto agent = [](const QByteArray& t) { return line("/", "-", t); };
    return {
        {"parseCombined, address",        with([](const QByteArray& t) { return t + line("/", "-", "x"); }, parse)},
        {"parseCombined, user",           with(user,                                                        parse)},
        {"parseCombined, target",         with(path,                                                        parse)},
        {"parseCombined, agent",          with(agent,                                                       parse)},
        {"parseCombined, further fields", with(furtherFields,                                               parse)},
        {"hit, path",                     with(path,                                                        hit)  },
        {"hit, query",                    with(query,                                                       hit)  },
        {"hit, host of the referrer",     with(referrer,                                                    hit)  },
        {"hit, agent",                    with(agent,                                                       hit)  },
    };
}

QList<Place> classifierPlaces()
{
    const auto referrer = [](const QByteArray& t) { analytics::classifySource(t, "/", u"example.org"_s); };
    const auto target = [](const QByteArray& t) { analytics::classifySource({}, t, u"example.org"_s); };
    const auto number = [](const QByteArray& t) { analytics::queryNumber(t, "t"); };
    const auto beaconsPage = [](const QByteArray& t) {
        analytics::percentDecoded(analytics::queryItem(t, "p"));
    };
    const auto pageOfARow = [](const QString& t) {
        db::storable(analytics::percentDecoded(analytics::splitUrl(t.toUtf8()).path));
    };
    const auto hostOfAProperty = [](const QString& t) {
        analytics::hostName(analytics::splitUrl("https://" + t.toUtf8() + '/').host);
    };
    return {
        {"classifyClient",                      behind("",                          [](const QByteArray& t) { analytics::classifyClient(t); })   },
        {"classifySource, host",                behind("http://",                   referrer)                                                    },
        {"classifySource, host behind a label", behind("http://a.",                 referrer)                                                    },
        {"classifySource, package",             behind("android-app://",            referrer)                                                    },
        {"classifySource, query of a search",   behind("http://www.google.com/?",   referrer)                                                    },
        {"classifySource, terms",               behind("http://www.google.com/?q=", referrer)                                                    },
        {"classifySource, campaign's query",    behind("/?",                        target)                                                      },
        {"classifySource, campaign's name",     behind("/?utm_source=",             target)                                                      },
        {"isPage",                              with(decoded,                       [](const QString& t) { analytics::isPage("GET", t); })       },
        {"beacon's page",                       behind("p=",                        beaconsPage)                                                 },
        {"beacon's number",                     behind("t=",                        number)                                                      },
        {"beacon's items",                      behind("",                          number)                                                      },
        {"page of a search row",                with(decoded,                       pageOfARow)                                                  },
        {"host of a property",                  with(decoded,                       hostOfAProperty)                                             },
        {"asciiName",                           with(decoded,                       [](const QString& t) { analytics::asciiName(t); })           },
        {"unicodeName",                         with(decoded,                       [](const QString& t) { analytics::unicodeName(t); })         },
        {"parseCountryRange",                   behind("",                          [](const QByteArray& t) { analytics::parseCountryRange(t); })},
        {"storable",                            with(decoded,                       [](const QString& t) { db::storable(t); })                   },
        {"ident",                               with(decoded,                       [](const QString& t) { db::ident(t); })                      },
    };
}

QList<Place> hostPlaces()
{
    const auto services = [](const QByteArray& t) { system::parseServices(t, {u"a"_s}); };
    const auto apache = [](const QByteArray& t) { parseApacheStatus(t); };
    const auto folder = [](const QByteArray& t) { return "1 0 8:0 / /" + t + " rw - a b c\n"; };
    const auto mounts = [](const QByteArray& t) { system::visibleMounts(system::parseMountInfo(t)); };
    return {
        {"linesOf",                     behind("",                      [](const QByteArray& t) { linesOf(t); }),             true},
        {"parseServices",               behind("",                      services),                                            true},
        {"parseServices, state",        behind("SubState=",             services),                                            true},
        {"parseServices, time",         behind("ActiveEnterTimestamp=", services),                                            true},
        {"parseServices, memory",       behind("MemoryCurrent=",        services),                                            true},
        {"parseStat",                   behind("cpu ",                  [](const QByteArray& t) { parseStat(t); }),           true},
        {"parseNetDev",                 behind("eth0:",                 [](const QByteArray& t) { parseNetDev(t); }),         true},
        {"parseDiskStats",              behind(" 8 0 ",                 [](const QByteArray& t) { parseDiskStats(t); }),      true},
        {"parseLoadAverage",            behind("",                      [](const QByteArray& t) { parseLoadAverage(t); }),    true},
        {"meminfo",                     behind("MemTotal: ",            [](const QByteArray& t) { meminfo(t, "MemTotal"); }), true},
        {"meminfo, missing",            behind("",                      [](const QByteArray& t) { meminfo(t, "MemTotal"); }), true},
        {"parseApacheStatus",           behind("",                      apache),                                              true},
        {"parseApacheStatus, accesses", behind("Total Accesses: ",      apache),                                              true},
        {"mount table",                 behind("",                      mounts),                                              true},
        {"mount table, folder",         with(folder,                    mounts),                                              true},
    };
}

QList<Place> notifyPlaces()
{
    static const notify::Config config = [] {
        notify::Config c;
        c.smtpUser = u"mailer"_s;
        c.smtpPassword = u"alerts-password"_s;
        return c;
    }();
    const auto address = u"https://u:pass@hooks.example.org/secret?q=token"_s;
    return {
        {"controlsBlanked",    with(decoded, [](const QString& t) { notify::controlsBlanked(t); }),                true},
        {"oneLine of the log", with(decoded, [](const QString& t) { oneLine(t); }),                                true},
        {"logLine",            with(decoded, [](const QString& t) { logLine(t); }),                                true},
        {"excerpt",            with(decoded, [](const QString& t) { notify::excerpt(t); }),                        true},
        {"withoutAddress",     with(decoded, [address](const QString& t) { notify::withoutAddress(t, address); }),
         true                                                                                                          },
        {"withoutCredentials", with(decoded, [](const QString& t) { notify::withoutCredentials(t, config); }),
         true                                                                                                          },
    };
}

QList<tests::Shape> shapesOfALine()
{
    QList<tests::Shape> shapes = tests::hostileShapes();
    // The sign-in of above, whole, in pieces and decoded.
    shapes += {
        {"sign-in",        "AG1haWxlcgBhbGVydHMtcGFzc3dvcmQ= "},
        {"sign-in-pieces", "AG1haWxl "                        },
        {"sign-in-begun",  "AG1haWx.alerts-passwor "          },
        {"password",       "alerts-password"                  },
        {"secrets",        "secret"                           },
    };
    return shapes;
}

double secondsFor(const Place& place, const QByteArray& unit, qsizetype size)
{
    const std::function<void()> job = place.prepare(tests::textOf(unit, size));
    return tests::leastSeconds(size > kLargest ? 3 : 7, job);
}

struct Worst
{
    double value = 0;
    const char* shape = "-";

    void take(double other, const char* name)
    {
        if (other > value)
            *this = {other, name};
    }
};

/// Prints how @p shapes compare with repetitions of @p plainUnit.
void measure(const Place& place, const QByteArray& plainUnit, const QList<tests::Shape>& shapes)
{
    const double plainShort = secondsFor(place, plainUnit, kShort);
    const double plain = secondsFor(place, plainUnit, kLargest);
    Worst shortRatio;
    Worst ratio;
    Worst exponent;
    for (const tests::Shape& shape : shapes) {
        const double seconds = secondsFor(place, shape.unit, kLargest);
        shortRatio.take(secondsFor(place, shape.unit, kShort) / plainShort, shape.name);
        ratio.take(seconds / plain, shape.name);
        // Below the time that plain text takes, growth harms nobody.
        const double many = secondsFor(place, shape.unit, kManyTimesLargest);
        if (seconds > plain)
            exponent.take(std::log(many / seconds) / std::log(16.0), shape.name);
    }
    std::printf("%-36s %9.1f %6.1fx %6.1fx  %-18s %5.2f  %s\n", place.name, plain * 1e6, shortRatio.value,
                ratio.value, ratio.shape, exponent.value, exponent.shape);
    std::fflush(stdout);
}

/// A slice of the log whose lines have @p fieldBytes in one field.
void measureSlices(const char* name, qsizetype fieldBytes, QByteArray (*lineOf)(const QByteArray&))
{
    const auto secondsOf = [&](const QByteArray& unit) {
        const QByteArray text = lineOf(tests::textOf(unit, fieldBytes));
        return tests::leastSeconds(1, [&] {
            for (qsizetype bytes = 0; bytes < kSlice; bytes += text.size())
                buildHit(text);
        });
    };
    const double plain = secondsOf("x");
    Worst worst;
    for (const tests::Shape& shape : tests::hostileShapes())
        worst.take(secondsOf(shape.unit), shape.name);
    std::printf("%-28s %6lld bytes %8.3f s %8.3f s %6.1fx  %s\n", name, static_cast<long long>(fieldBytes),
                plain, worst.value, worst.value / plain, worst.shape);
}

} // namespace

int main()
{
    std::printf("%-36s %9s %7s %7s  %-18s %s\n", "worst ratio to plain text at", "64K, us", "4 KiB", "64 KiB",
                "(shape)", "worst exponent");
    for (const QList<Place>& places : {logPlaces(), classifierPlaces(), hostPlaces(), notifyPlaces()}) {
        for (const Place& place : places)
            measure(place, "x", shapesOfALine());
    }
    std::printf("\n%-36s %9s\n", "worst ratio to plain lines at", "64K, us");
    for (const QList<Place>& places : {logPlaces(), classifierPlaces(), hostPlaces(), notifyPlaces()}) {
        for (const Place& place : places) {
            if (place.hasLines)
                measure(place, "x\n", tests::hostileLines());
        }
    }
    std::printf("\n%-28s %12s %10s %10s %7s\n", "slice of 8 MiB, lines with", "", "plain", "worst", "ratio");
    for (const qsizetype bytes : {qsizetype(250), 8 * kKiB}) {
        measureSlices("host of the referrer", bytes,
                      [](const QByteArray& t) { return line("/", "http://" + t, "x"); });
        measureSlices("label of the host", bytes, [](const QByteArray& t) {
            return line("/", "http://" + t.left(60) + ".eu/" + t, "x");
        });
        measureSlices("query", bytes, [](const QByteArray& t) { return line("/?" + t, "-", "x"); });
        measureSlices("path", bytes, [](const QByteArray& t) { return line("/" + t, "-", "x"); });
        measureSlices("agent", bytes, [](const QByteArray& t) { return line("/", "-", t); });
    }
    return 0;
}
