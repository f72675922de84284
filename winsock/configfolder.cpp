#include "winsock/configfolder.h"

#include "platform/win32/storefile.h"

namespace wsock32 {

// One definition serves the library and the platform's stores alike.
std::string ConfigFolder() { return win32::ConfigHome(); }
std::string EnsureConfigFolder() { return win32::EnsureConfigHome(); }

}  // namespace wsock32
