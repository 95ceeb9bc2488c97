#pragma once

// The system's own text for a Win32 (or Winsock) error code, shared by the Win32 backends so
// every error they report reads the same way.

#include <windows.h>

#include <string>

namespace wrenfold::platform {

// The message FormatMessage gives for `code`, in UTF-8, without the line break and spaces the
// system appends (a trailing period is kept). Empty when the system has no text for the code.
std::string system_message(DWORD code);

}  // namespace wrenfold::platform
