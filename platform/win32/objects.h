// The folder that stands for the object namespace of the machine, and the
// shared folders under it.
#pragma once

#include <string>

namespace win32 {

// $QUENLO_ROOT, else /run/quenlo.
std::string ObjectRoot();

// ROOT/name, made when missing: writable by the group of the stack's users
// (the group of the device socket when it exists, else the caller's), not by
// others; sticky, so no one removes what another made there. "" on failure.
std::string SharedFolder(const char* name);

}  // namespace win32
