#pragma once

#include <string>

// What identifies this user on this machine, for keys that must not travel to another one.
namespace wrenfold::platform {

struct MachineDescription {
    std::string platform;   // operating system name: "Linux", "Windows"
    std::string machine;    // machine type: "x86_64", "AMD64"
    std::string processor;  // processor's descriptive text (may be empty)
    std::string username;   // login name of the user running the program
    std::string error;      // non-empty when something could not be gathered
};

// The same answer at every call for the same user on the same machine.
MachineDescription describe_machine();

}  // namespace wrenfold::platform
