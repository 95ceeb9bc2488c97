/*
 * Types transcribed text into the focused window through a platform keyboard facility. type_text
 * first decodes UTF-8 to code points and filters them with prepare_text_for_typing. Then, holding
 * a process-wide mutex, it gets a facility from _import_keyboard_deps and types through a
 * controller made from it. The text goes either all at once or one code point per pause.
 * ScopedTypingSeams swaps the facility source and the pause function in a shared, mutex-guarded
 * slot. Both lookups copy these out before use, so the calls themselves run without that mutex.
 */
#include "dictation/transcription_utils.h"

#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "dictation/unicode_text.h"
#include "foundation/logger_service.h"

namespace wrenfold {

namespace {

const Logger& log() {
    static Logger& logger = get_logger("utils.transcription_utils");
    return logger;
}

// Two dictations can finish together; their texts are typed one after the other, never
// interleaved key by key.
std::mutex& typing_mutex() {
    static std::mutex mutex;
    return mutex;
}

// When both seams are empty, the real platform is used: _import_keyboard_deps and pause_for fall
// back when a seam is unset.
struct Seams {
    std::mutex mutex;
    ScopedTypingSeams::FacilityFactory facility_factory;
    ScopedTypingSeams::Sleeper sleeper;
};

Seams& seams() {
    static Seams instance;
    return instance;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// UTF-8 to code points; a byte sequence that is not valid UTF-8 becomes U+FFFD.
std::u32string decode_utf8(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t c = 0;
        char32_t minimum = 0;
        if (lead < 0x80) {
            length = 1, c = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2, c = lead & 0x1F, minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, c = lead & 0x0F, minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, c = lead & 0x07, minimum = 0x10000;
        }
        bool valid = length != 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            c = (c << 6) | (next & 0x3F);
        }
        // Overlong forms, values above U+10FFFF and surrogates fail as well. E.g. C0 80 decodes to
        // 0, below its minimum 0x80, and becomes one U+FFFD, with the 80 skipped below.
        valid = valid && c >= minimum && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
        if (!valid) {
            out.push_back(0xFFFD);
            ++i;
            // Skip the continuation bytes of the broken sequence, so it counts once.
            while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
            continue;
        }
        out.push_back(c);
        i += length;
    }
    return out;
}

bool is_blank(std::u32string_view text) {
    for (const char32_t c : text) {
        if (!is_unicode_white_space(c)) return false;
    }
    return true;
}

// The sleeper is copied out before sleeping, so a long pause never holds the seams mutex.
void pause_for(double seconds) {
    ScopedTypingSeams::Sleeper sleeper;
    {
        std::lock_guard lock(seams().mutex);
        sleeper = seams().sleeper;
    }
    const std::chrono::duration<double> duration(seconds);
    if (sleeper) {
        sleeper(duration);
    } else {
        std::this_thread::sleep_for(duration);
    }
}

}  // namespace

std::u32string prepare_text_for_typing(std::u32string_view text, bool replace_newlines) {
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char32_t c = text[i];
        // With replace_newlines, "\r\n\r\n" and "\n\r" each collapse to one blank. Without it, CR
        // and LF pass through untouched, ahead of the control check that would otherwise drop
        // them.
        if (c == U'\r' || c == U'\n') {
            if (!replace_newlines) {
                out.push_back(c);
                continue;
            }
            // One blank for the whole run of line breaks, whatever their mix.
            while (i + 1 < text.size() && (text[i + 1] == U'\r' || text[i + 1] == U'\n')) ++i;
            out.push_back(U' ');
        } else if (is_control(c)) {
            // Text from the backend must never press Tab, Backspace, Escape or the like in
            // the user's window: white-space controls become a blank, the rest go.
            if (is_unicode_white_space(c)) out.push_back(U' ');
        } else {
            out.push_back(c);
        }
    }
    // Trimming happens only with replace_newlines, and it also removes blanks made from breaks or
    // tabs. E.g. "\nhi\t" becomes " hi " and then "hi".
    if (replace_newlines) {
        std::size_t begin = 0;
        std::size_t end = out.size();
        while (begin < end && is_unicode_white_space(out[begin])) ++begin;
        while (end > begin && is_unicode_white_space(out[end - 1])) --end;
        out = out.substr(begin, end - begin);
    }
    return out;
}

std::unique_ptr<platform::KeyboardFacility> _import_keyboard_deps() {
    ScopedTypingSeams::FacilityFactory factory;
    {
        std::lock_guard lock(seams().mutex);
        factory = seams().facility_factory;
    }
    // A test factory takes precedence over the platform one. Either may return null, which is
    // reported below under a generic name.
    auto facility = factory ? factory() : platform::create_keyboard_facility();
    const std::string reason = facility ? facility->unavailable_reason() : "no keyboard facility";
    // A facility that exists but gives a non-empty unavailable_reason is refused too, and its name
    // and reason go into the message.
    if (!facility || !reason.empty()) {
        const std::string name = facility ? facility->name() : "keyboard facility";
        throw std::runtime_error("Keyboard control dependencies are missing. Please install '" +
                                 name + "'. " + reason);
    }
    return facility;
}

bool type_text(std::string_view text, double typing_delay, bool replace_newlines) {
    try {
        const std::u32string prepared =
            prepare_text_for_typing(decode_utf8(text), replace_newlines);
        // The check runs after filtering, so text made only of line breaks or dropped controls
        // also counts as blank and never takes the keyboard lock.
        if (is_blank(prepared)) {
            log().warning("⚠️ Type Text: Empty or whitespace-only text, skipping typing");
            return false;
        }
        // The lock is taken before the facility is built, so a second caller waits here until the
        // first has typed everything and released its controller.
        std::lock_guard typing_lock(typing_mutex());
        auto facility = _import_keyboard_deps();
        std::string error;
        // The controller lives inside the lock. Housekeeping after the last key (on X11, putting
        // spare keys back) is the platform's, done later without holding up this call; the
        // next call may start before it and takes the keys over.
        std::unique_ptr<platform::KeyboardController> controller = facility->make_controller(error);
        if (!controller) throw std::runtime_error(error);

        log().info("⌨️ Type Text: Typing " + std::to_string(prepared.size()) +
                   " characters at cursor position");
        // Each code point goes separately, with a pause after it, the last one included. A failing
        // key throws out of the loop with the earlier ones already sent.
        if (typing_delay > 0) {
            for (std::size_t i = 0; i < prepared.size(); ++i) {
                if (!controller->type(std::u32string_view(prepared).substr(i, 1), error)) {
                    throw std::runtime_error(error);
                }
                pause_for(typing_delay);
            }
        } else if (!controller->type(prepared, error)) {
            throw std::runtime_error(error);
        }
        controller.reset();
        log().info("✅ Type Text: Successfully typed text");
        return true;
    } catch (const std::exception& failure) {
        log().error(std::string("❌ Type Text: Failed to type text: ") + failure.what());
    } catch (...) {
        log().error("❌ Type Text: Failed to type text: unknown error");
    }
    return false;
}

// Replaces whatever seams are installed. The destructor clears both rather than restoring earlier
// ones, which is why nesting does not work.
ScopedTypingSeams::ScopedTypingSeams(FacilityFactory facility_factory, Sleeper sleeper) {
    std::lock_guard lock(seams().mutex);
    seams().facility_factory = std::move(facility_factory);
    seams().sleeper = std::move(sleeper);
}

ScopedTypingSeams::~ScopedTypingSeams() {
    std::lock_guard lock(seams().mutex);
    seams().facility_factory = nullptr;
    seams().sleeper = nullptr;
}

}  // namespace wrenfold
