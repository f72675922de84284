// The folder of the client library's settings, profiles and name files, for
// the programs that use the library: the platform's configuration folder
// ($QUENLO_HOME, else $XDG_CONFIG_HOME/quenlo, else ~/.config/quenlo).
#pragma once

#include <string>

namespace wsock32 {

// "" when none can be named (no HOME either).
std::string ConfigFolder();
// The folder, made (mode 0700) when missing; "" when it cannot be.
std::string EnsureConfigFolder();

}  // namespace wsock32
