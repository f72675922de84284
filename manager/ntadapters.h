// The adapters that can become NDIS interfaces: the TAP devices of the
// network namespace the stack runs in.
#pragma once

#include <string>
#include <vector>

namespace ntadapters {

// The adapter names, sorted. The stack's namespace is that of the process
// serving its device; when it cannot be entered (no right to, or no stack)
// the manager's own namespace is listed.
std::vector<std::string> ListNtAdapters();

// On a slot's name: the description the lists show (the name itself).
std::string AdapterDescription(const std::string& name);

}  // namespace ntadapters
