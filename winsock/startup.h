// The process's Winsock start-up state, the count of applications across
// processes, and the programs the library starts.
#pragma once

#include <string>
#include <vector>

namespace wsock32 {

// True when the process has called WSAStartup; otherwise sets
// WSANOTINITIALISED for the caller and answers false.
bool RequireStarted();

// Starts a program with its argument vector (no shell; the first word is
// looked up on PATH when it holds no "/"); it is not waited for (a helper
// child reaps it). False when it could not be started.
bool StartProgram(const std::vector<std::string>& argv);

// The programs the library starts: the global settings "pump-program" and
// "dialer-program", by default "evpump" and "linkup".
std::string PumpProgram();
std::string DialerProgram();

}  // namespace wsock32
