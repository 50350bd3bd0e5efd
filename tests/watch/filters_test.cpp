// The filter rules: one rule against a value, and all rules over a replay in their order.

#include "watch/filters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace pylo {
namespace {

// Any ordered comparison with NaN is false, so a rule written as "reject if below" would let it
// through. The cases below rule that out.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Makes an enabled rule. The table builds its disabled rules directly, since this helper cannot.
CountRule rule(CountRuleOp op, double value, std::optional<double> max_value = std::nullopt) {
    return CountRule{true, op, value, max_value};
}

TEST(CountRuleMatches, TableOfCases) {
    struct Case {
        const char* what;
        CountRule rule;
        double x;
        bool expected;
    };
    // Eq accepts a difference below 0.001: 96.5009 passes against 96.5 and 96.501 does not. The
    // other operators have no tolerance. Between sorts its two ends, so 300 and 200 mean 200 to
    // 300. With no maximum, or with NaN at one end, the remaining number serves as both ends: NaN
    // and 5 accept 5 and refuse 4. A disabled rule passes even a NaN value.
    const Case cases[] = {
        {"disabled passes anything", CountRule{false, CountRuleOp::Gte, 100, std::nullopt}, 1, true},
        {"disabled passes NaN", CountRule{false, CountRuleOp::Eq, 1, std::nullopt}, kNaN, true},
        {"eq within tolerance", rule(CountRuleOp::Eq, 96.5), 96.5009, true},
        {"eq at tolerance", rule(CountRuleOp::Eq, 96.5), 96.501, false},
        {"eq below", rule(CountRuleOp::Eq, 96.5), 96.4991, true},
        {"eq lets 4.0005 through", rule(CountRuleOp::Eq, 4), 4.0005, true},
        {"gte equal", rule(CountRuleOp::Gte, 10), 10, true},
        {"gte below", rule(CountRuleOp::Gte, 10), 9.999, false},
        {"lte 180 s", rule(CountRuleOp::Lte, 180), 180000 / 1000.0, true},
        {"lte 180.001 s", rule(CountRuleOp::Lte, 180), 180001 / 1000.0, false},
        {"between reversed low end", rule(CountRuleOp::Between, 300, 200), 200, true},
        {"between reversed high end", rule(CountRuleOp::Between, 300, 200), 300, true},
        {"between reversed inside", rule(CountRuleOp::Between, 300, 200), 250, true},
        {"between reversed outside", rule(CountRuleOp::Between, 300, 200), 300.5, false},
        {"between without max exact", rule(CountRuleOp::Between, 4), 4, true},
        {"between without max no tolerance", rule(CountRuleOp::Between, 4), 4.0005, false},
        {"between NaN value takes max", rule(CountRuleOp::Between, kNaN, 5), 5, true},
        {"between NaN value only max", rule(CountRuleOp::Between, kNaN, 5), 4, false},
        {"between NaN max takes value", rule(CountRuleOp::Between, 7, kNaN), 7, true},
        {"NaN never passes eq", rule(CountRuleOp::Eq, 0), kNaN, false},
        {"NaN never passes gte", rule(CountRuleOp::Gte, -1e300), kNaN, false},
        {"NaN never passes lte", rule(CountRuleOp::Lte, 1e300), kNaN, false},
        {"NaN never passes between", rule(CountRuleOp::Between, -1e300, 1e300), kNaN, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(count_rule_matches(c.rule, c.x), c.expected) << c.what;
}

// The starting beatmap has 500 notes and lasts 120 seconds. Cases rely on fields they leave alone,
// such as the od of 8 that fails a minimum of 9.
BeatmapInfo beatmap_4k() {
    BeatmapInfo b;
    b.key_count = 4;
    b.long_note_count = 100;
    b.normal_note_count = 400;
    b.bpm = 180;
    b.hp = 8;
    b.cs = 4;
    b.od = 8;
    b.duration_ms = 120000;
    return b;
}

// pp is left unset here, so a case has to set it when it wants the value present. The single miss
// is what would fail the "miss equals 0" rule below.
ScoreAttributes score() {
    ScoreAttributes s;
    s.max_combo = 700;
    s.accuracy = 97.5;
    s.geki = 450;
    s.n300 = 40;
    s.katu = 5;
    s.n100 = 3;
    s.n50 = 1;
    s.miss = 1;
    return s;
}

TEST(EvaluateReplayFilters, TableOfCases) {
    struct Case {
        const char* what;
        // Changes fresh copies of the default configuration, the beatmap and the score. The
        // defaults have their rules off, so a case switches on just what it tests.
        std::function<void(AutoRendererConfig&, BeatmapInfo&, ScoreAttributes&)> setup;
        FilterVerdict expected;
    };
    const Case cases[] = {
        {"all off passes without pp", [](auto&, auto&, auto&) {}, FilterVerdict::Pass},
        {"key count not listed",
         [](auto& c, auto& b, auto&) {
             // With a non-empty list the beatmap's key count must be one of its entries; 6 is
             // refused although it lies between 4 and 7.
             c.key_counts = {4, 7};
             b.key_count = 6;
         },
         FilterVerdict::Reject},
        {"key count listed",
         [](auto& c, auto& b, auto&) {
             c.key_counts = {4, 7};
             b.key_count = 7;
         },
         FilterVerdict::Pass},
        {"duration lte 180 at 180000 ms",
         [](auto& c, auto& b, auto&) {
             // The rule is in seconds and the beatmap in milliseconds: 180000 ms is exactly 180
             // and passes.
             c.duration_rule = rule(CountRuleOp::Lte, 180);
             b.duration_ms = 180000;
         },
         FilterVerdict::Pass},
        {"duration lte 180 at 180001 ms",
         [](auto& c, auto& b, auto&) {
             // One millisecond more gives 180.001, which fails because Lte has no tolerance and
             // the duration is not rounded to whole seconds.
             c.duration_rule = rule(CountRuleOp::Lte, 180);
             b.duration_ms = 180001;
         },
         FilterVerdict::Reject},
        {"total notes saturate",
         [](auto& c, auto& b, auto&) {
             // The sum of long and normal notes stops at the largest 32-bit value. Wrapping would
             // give 9 and a wider sum 4294967305, and both would fail this rule.
             c.total_note_rule = rule(CountRuleOp::Eq, 4294967295.0);
             b.long_note_count = 4294967295u;
             b.normal_note_count = 10;
         },
         FilterVerdict::Pass},
        {"pp on, absent, beatmap rule fails: reject",
         [](auto& c, auto&, auto&) {
             // The beatmap rules run before pp is asked for, so an od of 8 against a minimum of 9
             // rejects at once and no pp has to be calculated.
             c.pp_rule = rule(CountRuleOp::Gte, 100);
             c.od_rule = rule(CountRuleOp::Gte, 9);
         },
         FilterVerdict::Reject},
        {"pp on, absent, judgement rule would fail: needs pp",
         [](auto& c, auto&, auto&) {
             // The missing pp is reported before the judgement rules are looked at, so the answer
             // is NeedsPp although the one miss would reject the replay. Together with the case
             // above this fixes the order: beatmap rules, pp, judgements.
             c.pp_rule = rule(CountRuleOp::Gte, 100);
             c.judgment_rules.miss = rule(CountRuleOp::Eq, 0);
         },
         FilterVerdict::NeedsPp},
        {"pp on, present, below",
         [](auto& c, auto&, auto& s) {
             c.pp_rule = rule(CountRuleOp::Gte, 100);
             s.pp = 99.0;
         },
         FilterVerdict::Reject},
        {"pp on, present, enough",
         [](auto& c, auto&, auto& s) {
             // The lower bound is inclusive, so exactly 100 passes.
             c.pp_rule = rule(CountRuleOp::Gte, 100);
             s.pp = 100.0;
         },
         FilterVerdict::Pass},
        {"pp off, absent, other rules pass",
         [](auto& c, auto&, auto&) { c.accuracy_rule = rule(CountRuleOp::Gte, 97); }, FilterVerdict::Pass},
        {"NaN bpm rejected by any op",
         [](auto& c, auto& b, auto&) {
             // The limit is far above a real tempo, so only the NaN can cause the rejection.
             c.bpm_rule = rule(CountRuleOp::Lte, 1e9);
             b.bpm = kNaN;
         },
         FilterVerdict::Reject},
        {"accuracy eq 96.5 vs 96.5009",
         [](auto& c, auto&, auto& s) {
             c.accuracy_rule = rule(CountRuleOp::Eq, 96.5);
             s.accuracy = 96.5009;
         },
         FilterVerdict::Pass},
        {"accuracy eq 96.5 vs 96.501",
         [](auto& c, auto&, auto& s) {
             c.accuracy_rule = rule(CountRuleOp::Eq, 96.5);
             s.accuracy = 96.501;
         },
         FilterVerdict::Reject},
        {"max judgement compares geki",
         [](auto& c, auto&, auto& s) {
             // The two counts disagree on purpose: geki at 499 fails the minimum of 500, while
             // n300 at 900 would pass if it were read by mistake.
             c.judgment_rules.max = rule(CountRuleOp::Gte, 500);
             s.geki = 499;
             s.n300 = 900;
         },
         FilterVerdict::Reject},
        {"n200 judgement compares katu",
         [](auto& c, auto&, auto& s) {
             // Here katu at 5 meets the limit and n100 at 50 would break it, so a mix-up of the
             // two fields shows.
             c.judgment_rules.n200 = rule(CountRuleOp::Lte, 5);
             s.katu = 5;
             s.n100 = 50;
         },
         FilterVerdict::Pass},
        {"max combo",
         [](auto& c, auto&, auto& s) {
             c.max_combo_rule = rule(CountRuleOp::Gte, 701);
             s.max_combo = 700;
         },
         FilterVerdict::Reject},
    };
    for (const Case& c : cases) {
        // Configuration, beatmap and score are rebuilt for each case, because setup changes them
        // in place.
        AutoRendererConfig config = default_auto_renderer_config();
        BeatmapInfo beatmap = beatmap_4k();
        ScoreAttributes s = score();
        c.setup(config, beatmap, s);
        EXPECT_EQ(evaluate_replay_filters(config, beatmap, s), c.expected) << c.what;
    }
}

} // namespace
} // namespace pylo
