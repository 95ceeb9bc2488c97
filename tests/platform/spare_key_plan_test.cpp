// Planning which characters the spare keys hold over a text: eviction by furthest next use,
// binding ahead in one change, and never rebinding a slot before it is free.
#include "platform/x11/spare_key_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace wrenfold::platform;
using namespace std::chrono_literals;

namespace {

const SpareClock::time_point T0 = SpareClock::time_point{} + 1h;

// A text of one-letter symbols; '.' stands for a character the layout types itself.
std::vector<std::uint32_t> text_of(const std::string& letters) {
    std::vector<std::uint32_t> text;
    for (const char c : letters) text.push_back(c == '.' ? 0 : static_cast<std::uint32_t>(c));
    return text;
}

std::string bound(const SparePlanner& planner) {
    std::string symbols;
    for (const SpareSlot& slot : planner.slots())
        symbols += slot.symbol ? static_cast<char>(slot.symbol) : '-';
    return symbols;
}

// Types the whole text as the controller does, with no time passing but `step` per change;
// answers the number of keymap changes and checks that every position had its symbol bound.
int type_all(SparePlanner& planner, const std::vector<std::uint32_t>& text,
             SpareClock::duration hold = 0s) {
    int changes = 0;
    SpareClock::time_point now = T0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!text[i]) continue;
        auto slot = planner.slot_for(i);
        if (!slot) {
            const auto batch = planner.plan(i, now, 0s);
            EXPECT_FALSE(batch.bindings.empty());
            for (const auto& binding : batch.bindings)
                EXPECT_LE(planner.slots()[binding.slot].free_at, batch.not_before);
            now = batch.not_before;
            planner.apply(batch);
            ++changes;
            slot = planner.slot_for(i);
        }
        EXPECT_TRUE(slot.has_value()) << "position " << i;
        if (!slot) return changes;
        EXPECT_EQ(planner.slots()[*slot].symbol, text[i]);
        planner.typed(i, *slot, now + hold);
    }
    return changes;
}

}  // namespace

TEST(SparePlanner, OneChangeBindsEverythingThatFits) {
    const auto text = text_of("ab.c.ab.d");
    SparePlanner planner(text, std::vector<SpareSlot>(4));
    const auto batch = planner.plan(0, T0, 0s);
    EXPECT_EQ(batch.bindings.size(), 4u);
    EXPECT_EQ(batch.not_before, T0);
    EXPECT_EQ(type_all(planner, text), 1);
    EXPECT_EQ(bound(planner), "abcd");
}

TEST(SparePlanner, EvictsTheSymbolNeededFurthestAhead) {
    // With two slots holding a and b, c is needed: a comes back at position 3, b only at 5.
    const auto text = text_of("abcab");
    SparePlanner planner(text, std::vector<SpareSlot>(2));
    EXPECT_EQ(type_all(planner, text), 3);  // {a,b}; c over b; b over a, never needed again
    EXPECT_EQ(bound(planner), "bc");
    // A symbol that never comes back goes before one that does.
    const auto once = text_of("abcb");
    SparePlanner other(once, std::vector<SpareSlot>(2));
    EXPECT_EQ(type_all(other, once), 2);
    EXPECT_EQ(bound(other), "cb");
}

TEST(SparePlanner, BindsAheadOnlyWhatDoesNotCostAnEarlierChange) {
    // Two slots, a and b bound and typed; at position 2 c is needed. Binding d too would evict
    // a or b, which are needed before d.
    const auto text = text_of("abcabd");
    SparePlanner planner(text, std::vector<SpareSlot>(2));
    planner.apply(planner.plan(0, T0, 0s));
    planner.typed(0, *planner.slot_for(0), T0);
    planner.typed(1, *planner.slot_for(1), T0);
    const auto batch = planner.plan(2, T0, 0s);
    ASSERT_EQ(batch.bindings.size(), 1u);
    EXPECT_EQ(batch.bindings[0].symbol, static_cast<std::uint32_t>('c'));
}

TEST(SparePlanner, NeverRebindsASlotBeforeItIsFree) {
    const auto text = text_of("abcdefab");
    SparePlanner planner(text, std::vector<SpareSlot>(2));
    const int changes = type_all(planner, text, 500ms);
    EXPECT_GE(changes, 4);
    // The free times are the typing times plus the hold; every change waited for its slots
    // (type_all checks each one).

    // Slots free at different times: the change waits for the first, and with a window also
    // for those that come free within it.
    std::vector<SpareSlot> slots{{'x', T0 + 100ms}, {'y', T0 + 120ms}, {'z', T0 + 900ms}};
    SparePlanner later(text_of("abc"), slots);
    const auto first = later.plan(0, T0, 0ms);
    EXPECT_EQ(first.not_before, T0 + 100ms);
    EXPECT_EQ(first.bindings.size(), 1u);
    const auto windowed = later.plan(0, T0, 30ms);
    EXPECT_EQ(windowed.not_before, T0 + 120ms);
    EXPECT_EQ(windowed.bindings.size(), 2u);
}

TEST(SparePlanner, NoSlotsNoPlan) {
    SparePlanner planner(text_of("a"), {});
    EXPECT_TRUE(planner.plan(0, T0, 0s).bindings.empty());
    EXPECT_FALSE(planner.slot_for(0).has_value());
}
