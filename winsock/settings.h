// The settings store of the client library, under the configuration folder:
//
//     winsock.ini         [global] settings, and [profiles] current=NAME
//     profiles/NAME.ini   one profile: [profile] settings (DNS slots "dns1"
//                         to "dns4", "domain", ...) and [interface N] settings
//                         (the dialer settings and modem properties among them)
//     .lock               taken by every change, so changes of two processes
//                         never lose one another
//
// Every change is written through at once (temporary file and rename), with
// mode 0600: profile files may hold a dialer password. Profile names become
// file names with every byte outside letters, digits, " ", "_", "-" and a
// "." after the first written as %HH.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "winsock/store.h"

namespace wsock32::settings {

enum class Scope { kGlobal, kProfile, kInterface };

inline constexpr const char* kDefaultProfile = "Default";

// The value, or nullopt when it is not stored.
std::optional<std::string> Read(Scope scope, int interface, const std::string& key);
// Each change stores a value or, with nullopt, erases the key; one write.
using Changes = std::vector<std::pair<std::string, std::optional<std::string>>>;
bool Write(Scope scope, int interface, const Changes& changes);
// The whole section of the current profile (interface 0: the profile's own).
Section ReadSection(Scope scope, int interface);

std::string CurrentProfile();
// The profiles, sorted, the current one always among them.
std::vector<std::string> Profiles();
bool ProfileExists(const std::string& name);
// The file name of a profile, or "" when the name cannot be one.
std::string ProfileFileName(const std::string& name);
Sections ReadProfile(const std::string& name);

// Makes the profile current (it must exist or be current already).
bool LoadProfile(const std::string& name);
// Stores the current profile's settings under the name; the current profile stays.
bool SaveProfile(const std::string& name);
bool DeleteProfile(const std::string& name);

}  // namespace wsock32::settings
