// The system's text of an error code, as every Win32 backend puts it into its error texts.
#include "platform/win32/win32_errors.h"

#include <winsock2.h>

#include <string>

#include "win32_test.h"

using wrenfold::platform::system_message;

WIN32_TEST(system_message_is_the_bare_sentence_of_known_codes) {
    for (const DWORD code :
         {DWORD{ERROR_FILE_NOT_FOUND}, DWORD{ERROR_ACCESS_DENIED}, DWORD{WSAECONNREFUSED}}) {
        const std::string text = system_message(code);
        CHECK(!text.empty());
        if (text.empty()) continue;
        // The line break FormatMessage appends is gone; the sentence itself is kept whole.
        CHECK(text.back() != '\n' && text.back() != '\r' && text.back() != ' ');
        CHECK(text.find('\n') == std::string::npos);
    }
}

WIN32_TEST(system_message_of_an_unknown_code_is_empty) {
    CHECK(system_message(0x2000ABCDu).empty());
}
