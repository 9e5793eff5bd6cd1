// Time against size, for every function that takes bytes of strangers and peers: what hostile texts cost
// beside plain ones of the same length in the same place, and how their cost grows. An exponent of 1 is in
// proportion.

#include "analytics/Classifier.h"
#include "analytics/LogParser.h"
#include "analytics/UrlText.h"
#include "collect/HostFiles.h"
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
constexpr qsizetype kLargest = 64 * kKiB;
constexpr qsizetype kSlice = 8 * 1024 * kKiB;

/// Below this no growth can be told from the clock's steps.
constexpr double kLeastSeconds = 50e-6;

struct Place
{
    const char* name;
    std::function<void(const QByteArray&)> job;
};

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
    return {
        {"parseCombined, address",        [parse](const QByteArray& t) { parse(t + line("/", "-", "x")); }    },
        {"parseCombined, user",           [parse](const QByteArray& t) { parse(line("/", "-", "x", t)); }     },
        {"parseCombined, target",         [parse](const QByteArray& t) { parse(line("/" + t, "-", "x")); }    },
        {"parseCombined, agent",          [parse](const QByteArray& t) { parse(line("/", "-", t)); }          },
        {"parseCombined, further fields",
         [parse](const QByteArray& t) { parse(line("/", "-", "x", "-", ' ' + t)); }                           },
        {"hit, path",                     [](const QByteArray& t) { buildHit(line("/" + t, "-", "x")); }      },
        {"hit, query",                    [](const QByteArray& t) { buildHit(line("/?" + t, "-", "x")); }     },
        {"hit, host of the referrer",     [](const QByteArray& t) { buildHit(line("/", "http://" + t, "x")); }},
        {"hit, agent",                    [](const QByteArray& t) { buildHit(line("/", "-", t)); }            },
    };
}

QList<Place> classifierPlaces()
{
    const auto source = [](const QByteArray& referrer, const QByteArray& target) {
        analytics::classifySource(referrer, target, u"example.org"_s);
    };
    return {
        {"classifyClient",                      [](const QByteArray& t) { analytics::classifyClient(t); }                    },
        {"classifySource, host",                [source](const QByteArray& t) { source("http://" + t, "/"); }                },
        {"classifySource, host behind a label",
         [source](const QByteArray& t) { source("http://a." + t, "/"); }                                                     },
        {"classifySource, package",             [source](const QByteArray& t) { source("android-app://" + t, "/"); }         },
        {"classifySource, query of a search",
         [source](const QByteArray& t) { source("http://www.google.com/?" + t, "/"); }                                       },
        {"classifySource, terms",
         [source](const QByteArray& t) { source("http://www.google.com/?q=" + t, "/"); }                                     },
        {"classifySource, campaign's query",    [source](const QByteArray& t) { source({}, "/?" + t); }                      },
        {"classifySource, campaign's name",
         [source](const QByteArray& t) { source({}, "/?utm_source=" + t); }                                                  },
        {"isPage",                              [](const QByteArray& t) { analytics::isPage("GET", QString::fromLatin1(t)); }},
        {"beacon's page",
         [](const QByteArray& t) { analytics::percentDecoded(analytics::queryItem("p=" + t, "p")); }                         },
        {"beacon's number",                     [](const QByteArray& t) { analytics::queryNumber("t=" + t, "t"); }           },
        {"beacon's items",                      [](const QByteArray& t) { analytics::queryNumber(t, "t"); }                  },
        {"page of a search row",
         [](const QByteArray& t) {
             analytics::percentDecoded(
                 analytics::splitUrl("https://example.org/" + QString::fromUtf8(t).toUtf8()).path);
         }                                                                                                                   },
        {"host of a property",
         [](const QByteArray& t) { analytics::hostName(analytics::splitUrl("https://" + t + '/').host); }                    },
    };
}

QList<Place> hostPlaces()
{
    return {
        {"parseServices",       [](const QByteArray& t) { system::parseServices("SubState=" + t, {u"a"_s}); }},
        {"parseServices, time",
         [](const QByteArray& t) { system::parseServices("ActiveEnterTimestamp=" + t, {u"a"_s}); }           },
        {"parseStat",           [](const QByteArray& t) { parseStat("cpu " + t); }                           },
        {"parseNetDev",         [](const QByteArray& t) { parseNetDev("eth0:" + t); }                        },
        {"parseDiskStats",      [](const QByteArray& t) { parseDiskStats(" 8 0 " + t); }                     },
        {"parseLoadAverage",    [](const QByteArray& t) { parseLoadAverage(t); }                             },
        {"meminfo",             [](const QByteArray& t) { meminfo("MemTotal: " + t, "MemTotal"); }           },
        {"parseApacheStatus",   [](const QByteArray& t) { parseApacheStatus("Total Accesses: " + t); }       },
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
    const auto text = [](const QByteArray& t) { return QString::fromUtf8(t); };
    return {
        {"oneLine",            [text](const QByteArray& t) { notify::oneLine(text(t)); }                   },
        {"excerpt",            [text](const QByteArray& t) { notify::excerpt(text(t)); }                   },
        {"withoutAddress",
         [text](const QByteArray& t) {
             notify::withoutAddress(text(t), u"https://u:pass@hooks.example.org/secret?q=token"_s);
         }                                                                                                 },
        {"withoutCredentials", [text](const QByteArray& t) { notify::withoutCredentials(text(t), config); }},
    };
}

double secondsFor(const Place& place, const QByteArray& unit, qsizetype size, int rounds = 5)
{
    const QByteArray text = tests::textOf(unit, size);
    return tests::leastSeconds(rounds, [&] { place.job(text); });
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

void measure(const Place& place)
{
    Worst ratio;
    Worst exponent;
    QList<double> plain;
    for (const qsizetype size : {kKiB, 4 * kKiB, 16 * kKiB, kLargest})
        plain.append(secondsFor(place, "x", size));
    QList<Worst> ratios(plain.size());
    for (const tests::Shape& shape : tests::hostileShapes()) {
        double before = 0;
        for (qsizetype i = 0; i < plain.size(); ++i) {
            const double seconds = secondsFor(place, shape.unit, kKiB << (2 * i));
            ratios[i].take(seconds / plain.at(i), shape.name);
            if (before > kLeastSeconds)
                exponent.take(std::log(seconds / before) / std::log(4.0), shape.name);
            before = seconds;
        }
    }
    std::printf("%-36s %9.1f", place.name, plain.last() * 1e6);
    for (const Worst& worst : ratios)
        std::printf(" %6.1fx", worst.value);
    std::printf("  %-18s %5.2f  %s\n", ratios.last().shape, exponent.value, exponent.shape);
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
    std::printf("%-36s %9s %7s %7s %7s %7s  %-18s %s\n", "worst ratio to plain text at", "64K, us", "1 KiB",
                "4 KiB", "16 KiB", "64 KiB", "(shape)", "worst exponent");
    for (const QList<Place>& places : {logPlaces(), classifierPlaces(), hostPlaces(), notifyPlaces()}) {
        for (const Place& place : places)
            measure(place);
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
