// Deterministic texts for the typing round trips (tests and the benchmark).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testing_texts {

namespace detail {

// Code points of a UTF-8 text.
inline std::size_t code_points(const std::string& text) {
    std::size_t count = 0;
    for (const char byte : text) {
        if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80) ++count;
    }
    return count;
}

// Words joined by single blanks, picked by a fixed linear congruential sequence, until the
// text has exactly `length` code points; it never starts or ends with a blank.
inline std::string join_words(const std::vector<std::string>& words, std::size_t length) {
    std::uint32_t state = 12345;
    std::string text;
    std::size_t count = 0;
    while (count < length) {
        state = state * 1103515245u + 12345u;
        const std::string& word = words[(state >> 16) % words.size()];
        if (!text.empty()) {
            text += ' ';
            ++count;
        }
        for (std::size_t i = 0; i < word.size() && count < length;) {
            std::size_t bytes = 1;
            while (i + bytes < word.size() &&
                   (static_cast<unsigned char>(word[i + bytes]) & 0xC0) == 0x80)
                ++bytes;
            text.append(word, i, bytes);
            i += bytes;
            ++count;
        }
    }
    if (!text.empty() && text.back() == ' ') text.back() = 'x';
    return text;
}

}  // namespace detail

// Plain English: every character is on a US keyboard.
inline std::string english_text(std::size_t length) {
    return detail::join_words(
        {"The",       "quick", "brown",  "fox",     "jumps",    "over", "the",  "lazy", "dog.",
         "Dictation", "saves", "time,",  "and",     "typing",   "it",   "back", "must", "be",
         "exact:",    "every", "letter", "counts!", "(really)", "42",   "%"},
        length);
}

// Accents, Greek, Cyrillic, CJK and emoji mixed with English: far more characters missing
// from a US keyboard map than it has spare keys, so spare keys are rebound again and again.
inline std::string mixed_text(std::size_t length) {
    return detail::join_words(
        {"the",       "café",  "naïve", "Straße",   "Ærøskøbing", "smörgåsbord", "€5",
         "λόγος",     "αβγδε", "Ωμέγα", "привет",   "мир",        "日本語",      "中文",
         "東京",      "😀",     "🎉",     "👍🏽", "and",        "Ü",           "ñandú",
         "Žluťoučký", "œuvre", "½",     "→",        "…",          "“quoted”"},
        length);
}

// A lighter mix for the tests: accents, Greek, CJK and emoji, with a few more characters
// missing from a US keyboard map than it has spare keys, so some are rebound.
inline std::string light_mixed_text(std::size_t length) {
    return detail::join_words({"the", "café", "Straße", "and", "λόγος", "is", "日本語", "😀", "over",
                               "Ωμέγα", "€5", "naïve", "to", "東京", "👍", "ñandú", "of", "“ok”"},
                              length);
}

}  // namespace testing_texts
