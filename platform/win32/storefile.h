// The files behind the registry and the profile (INI) files: read whole,
// replaced whole. A writer holds an exclusive lock on "<file>.lock" while it
// reads, changes and writes, writes "<file>.tmp", syncs it and renames it over
// the file, so readers see the old or the new text and never a mixture, and
// two processes writing at once lose neither update.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace win32 {

// The configuration folder of the client library and the programs: $QUENLO_HOME,
// else $XDG_CONFIG_HOME/quenlo (an absolute one only), else
// $HOME/.config/quenlo, the home folder taken from the user database when
// $HOME is unset; "" when none can be named.
std::string ConfigHome();
// The same, made (mode 0700, every missing part) when missing; "" when it
// cannot be named or made.
std::string EnsureConfigHome();

// The file's whole text; nullopt when it does not exist. An unreadable file
// also gives nullopt, with `error` (when given) set to the errno.
std::optional<std::string> ReadStoreFile(const std::string& path, int* error = nullptr);

// Locks, reads the current text (nullopt when absent), lets `change` edit it
// and, when `change` returns true, writes it back atomically. A new file gets
// mode 0600 and its folder is created (0700) when missing; an existing file
// keeps its mode. Returns 0 or an errno value.
int UpdateStoreFile(const std::string& path,
                    const std::function<bool(std::optional<std::string>& text)>& change);

// Tests only: called after the temporary file is written and synced, just
// before the rename (a crash there must leave the old file as it was).
void SetBeforeRenameHookForTest(void (*hook)(const std::string& temp_path));

}  // namespace win32
