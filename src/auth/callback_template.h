#pragma once

#include <string>

namespace wrenfold {

// The page the browser lands on at the end of a Google sign-in. Its script reads the code (query)
// or the token pair (fragment), removes them from the address bar, posts them to this same
// loopback server and shows the outcome the server reports. It loads nothing from other hosts.
class CallbackTemplate {
public:
    // The page as UTF-8 bytes; the same for every sign-in.
    static std::string get_callback_html();
};

}  // namespace wrenfold
