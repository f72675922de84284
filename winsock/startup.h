// The process's Winsock start-up state, the count of applications across
// processes, and the programs the library starts.
#pragma once

#include <string>

namespace wsock32 {

// True when the process has called WSAStartup; otherwise sets
// WSANOTINITIALISED for the caller and answers false.
bool RequireStarted();

// The programs the library starts (with win32::StartProgram: an argument
// vector, never a shell): the global settings "pump-program" and
// "dialer-program", by default "evpump" and "linkup".
std::string PumpProgram();
std::string DialerProgram();

}  // namespace wsock32
