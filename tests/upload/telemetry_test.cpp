/*
 * Checks the figures the client reports: timing series, scan counters, the two JSON events that
 * carry such figures, and the session id and machine facts. Samples and scans go in through add,
 * onDecoded and onConfirmed, and the checks read the results back from the object or its JSON.
 * Some JSON is compared as dumped text, so key order and number form matter there.
 */
#include "upload/telemetry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

using namespace tarvel::telemetry;

TEST(PerfSeries, DropsInvalidSamplesAndStopsAt2000) {
    PerfSeries s;
    s.add(std::nan(""));
    s.add(std::numeric_limits<double>::infinity());
    s.add(-0.5);
    EXPECT_EQ(s.size(), 0u);
    EXPECT_EQ(perfSeriesJson(s.percentiles()).dump(), R"({"count":0,"max":0.0,"p50":0.0,"p95":0.0})");
    s.add(0.0);
    // The 0.0 above and these 1999 samples fill the series to 2000, so 5000.0 is dropped and max
    // stays 1.0.
    for (int i = 1; i < 2000; ++i) s.add(1.0);
    s.add(5000.0);
    EXPECT_EQ(s.percentiles().count, 2000);
    EXPECT_EQ(s.percentiles().max, 1.0);
}

// The expected values fit the nearest rank in the sorted samples, without interpolation: for ten
// samples p50 is rank 5, and p95 is rank 9.5 rounded up to 10.
TEST(PerfSeries, Percentiles) {
    struct Case {
        std::vector<double> samples;
        double p50, p95, max;
    };
    const Case cases[] = {
        {{7.5}, 7.5, 7.5, 7.5},
        {{2, 1}, 1, 2, 2},
        {{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 5, 10, 10},
        {{3, 1, 2}, 2, 3, 3},
    };
    for (const auto& c : cases) {
        PerfSeries s;
        for (double v : c.samples) s.add(v);
        const PerfStats st = s.percentiles();
        EXPECT_EQ(st.p50, c.p50);
        EXPECT_EQ(st.p95, c.p95);
        EXPECT_EQ(st.max, c.max);
        EXPECT_EQ(st.count, static_cast<int>(c.samples.size()));
    }
    // 0.95 * 20 is rank 19 exactly, so rounding one rank too far would show here as 20.
    PerfSeries twenty;
    for (int i = 1; i <= 20; ++i) twenty.add(i);
    EXPECT_EQ(twenty.percentiles().p95, 19);
}

TEST(ScanCounters, FileFramesAndUniqueLimit) {
    ScanCounters c;
    // A confirmation after onDecoded(true) reaches neither confirmed nor seen, so the same number
    // still counts as new after onDecoded(false).
    c.onDecoded(true);
    c.onConfirmed("1111111111111111");
    EXPECT_EQ(c.confirmed, 0u);
    EXPECT_EQ(c.file_decoded, 1u);
    c.onDecoded(false);
    c.onConfirmed("1111111111111111");
    c.onConfirmed("1111111111111111");
    EXPECT_EQ(c.confirmed, 2u);
    EXPECT_EQ(c.confirmed_unique, 1u);
    EXPECT_EQ(c.decoded, 1u);
    // seen already holds one number, so the last of these 10000 new ones finds it full. confirmed
    // has no such limit: 2 + 10000 + 1 = 10003.
    for (int i = 0; i < 10000; ++i) c.onConfirmed(std::to_string(1000000000000000LL + i));
    EXPECT_EQ(c.seen.size(), 10000u);
    const auto unique = c.confirmed_unique;
    c.onConfirmed("9999999999999999");
    EXPECT_EQ(c.confirmed_unique, unique);
    EXPECT_EQ(c.confirmed, 10003u);
}

TEST(TelemetryEvents, StartupProfileShape) {
    StartupProfileInput in;
    in.app_version = "1.3.4";
    in.os = "Linux 6";
    in.cpu.vendor = "V";
    // Slot 2 of perf comes out under the key proc_ms, so the order of the slots is part of the
    // event's form.
    in.perf[2].p50 = 3.5;
    in.perf[2].count = 4;
    in.startup.splash_shown = true;
    in.uptime_ms = 1234;
    const auto ev = buildStartupProfile(in);
    EXPECT_EQ(ev["kind"], "startup_profile");
    EXPECT_EQ(ev.size(), 9u);
    EXPECT_EQ(ev["startup"].size(), 6u);
    EXPECT_EQ(ev["perf"].size(), 26u);
    EXPECT_EQ(ev["cpu"].size(), 14u);
    EXPECT_EQ(ev["gfx"].size(), 9u);
    EXPECT_EQ(ev["perf"]["proc_ms"]["p50"], 3.5);
    EXPECT_TRUE(ev["perf"]["proc_ms"]["p50"].is_number_float());
    EXPECT_EQ(ev["perf"]["proc_ms"]["count"], 4);
    EXPECT_TRUE(ev["perf"].contains("tick_other_ms"));
    EXPECT_EQ(ev["startup"]["splash_shown"], true);
    EXPECT_EQ(ev["uptime_ms"], 1234);
}

TEST(TelemetryEvents, ScanCountersEvent) {
    // The values go in by position: uptime_ms 99, then decoded 5, confirmed 4, confirmed_unique 3
    // and file_decoded 2.
    ScanCountersInput in{"1.3.4", "00ab", 99, 5, 4, 3, 2};
    EXPECT_EQ(buildScanCounters(in).dump(),
              R"({"app_version":"1.3.4","kind":"scan_counters","scans":{"confirmed":4,"confirmed_unique":3,)"
              R"("decoded":5,"file_decoded":2},"session_id":"00ab","uptime_ms":99})");
}

TEST(TelemetryEvents, SessionIdsAndMachine) {
    std::set<std::string> ids;
    for (int i = 0; i < 20; ++i) {
        const std::string id = newSessionId();
        ASSERT_EQ(id.size(), 16u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 20u);
    const CpuInfo cpu = probeCpu();
    EXPECT_EQ(cpu.arch, "x86");
    EXPECT_GT(cpu.cores, 0);
    if (!cpu.brand.empty()) {
        EXPECT_NE(cpu.brand.front(), ' ');
        EXPECT_NE(cpu.brand.back(), ' ');
    }
    EXPECT_EQ(osVersionString().rfind("Linux", 0), 0u);
}
