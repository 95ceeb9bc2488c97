#include "platform/x11/spare_key_plan.h"

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <utility>

namespace wrenfold::platform {

namespace {

// How far ahead a change looks for missing characters to bind along with the one needed now.
constexpr std::size_t LOOKAHEAD = 4096;

}  // namespace

SparePlanner::SparePlanner(std::vector<std::uint32_t> text, std::vector<SpareSlot> slots)
    : _text(std::move(text)), _next_same(_text.size(), _text.size()), _slots(std::move(slots)) {
    for (std::size_t i = _text.size(); i-- > 0;) {
        if (_text[i] == 0) continue;
        const auto it = _upcoming.find(_text[i]);
        if (it != _upcoming.end()) _next_same[i] = it->second;
        _upcoming[_text[i]] = i;
    }
}

std::size_t SparePlanner::_next_use(std::uint32_t symbol) const {
    if (symbol == 0) return _text.size();
    const auto it = _upcoming.find(symbol);
    return it == _upcoming.end() ? _text.size() : it->second;
}

std::optional<std::size_t> SparePlanner::slot_for(std::size_t i) const {
    if (i >= _text.size() || _text[i] == 0) return std::nullopt;
    for (std::size_t slot = 0; slot < _slots.size(); ++slot) {
        if (_slots[slot].symbol == _text[i]) return slot;
    }
    return std::nullopt;
}

SparePlanner::Batch SparePlanner::plan(std::size_t i, SpareClock::time_point now,
                                       SpareClock::duration window) const {
    Batch batch;
    if (_slots.empty() || i >= _text.size() || _text[i] == 0) return batch;

    // The character needed now cannot wait long: when no slot may be rebound yet, the change
    // waits for the first one that may. Slots that come free within `window` after that are
    // worth waiting for too: one change with many bindings costs one settle, several small
    // changes one each.
    SpareClock::time_point first_free = SpareClock::time_point::max();
    for (const SpareSlot& slot : _slots) first_free = std::min(first_free, slot.free_at);
    const auto horizon = std::max(now, first_free) + window;

    std::vector<std::size_t> victims;
    for (std::size_t slot = 0; slot < _slots.size(); ++slot) {
        if (_slots[slot].free_at <= horizon) victims.push_back(slot);
    }
    // Furthest next use first; a slot holding nothing or a character not needed again is best.
    std::stable_sort(victims.begin(), victims.end(), [&](std::size_t a, std::size_t b) {
        return _next_use(_slots[a].symbol) > _next_use(_slots[b].symbol);
    });

    std::unordered_set<std::uint32_t> bound;
    for (const SpareSlot& slot : _slots) {
        if (slot.symbol != 0) bound.insert(slot.symbol);
    }
    std::unordered_set<std::uint32_t> planned;
    const std::size_t end = std::min(_text.size(), i + LOOKAHEAD);
    for (std::size_t j = i; j < end && batch.bindings.size() < victims.size(); ++j) {
        const std::uint32_t symbol = _text[j];
        if (symbol == 0 || bound.count(symbol) || !planned.insert(symbol).second) continue;
        const std::size_t victim = victims[batch.bindings.size()];
        // Binding ahead of time is worth it only while the slot given up is not needed before
        // the character that takes it: else it would cost a change of its own.
        if (j != i && _next_use(_slots[victim].symbol) <= j) break;
        batch.bindings.push_back({victim, symbol});
        batch.not_before = std::max(batch.not_before, _slots[victim].free_at);
    }
    batch.not_before = std::max(batch.not_before, now);
    return batch;
}

void SparePlanner::apply(const Batch& batch) {
    for (const Binding& binding : batch.bindings) _slots[binding.slot].symbol = binding.symbol;
}

void SparePlanner::typed(std::size_t i, std::size_t slot, SpareClock::time_point free_at) {
    _slots[slot].free_at = free_at;
    if (i < _text.size() && _text[i] != 0) _upcoming[_text[i]] = _next_same[i];
}

}  // namespace wrenfold::platform
