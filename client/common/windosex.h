// File-path routines of the client programs and the program's own path.
//
// Paths on this system are Linux paths, but stored texts may hold the other
// form: "/", "\" and ":" all end a directory part.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/services/shortstring.h"

namespace windosex {

// The absolute form of the path, relative to the current directory, with
// "." and ".." resolved by name (links are not followed); empty stays empty.
ShortString EXPAND_PATH(const ShortString& path);
// directory := up to and including the last separator; extension := the file
// name from its last "." on; name := the file name without it. Each is cut to
// its room; a directory that then lacks its closing separator gets one back
// within the room.
void SPLIT_PATH(const ShortString& path, ShortString& directory, std::size_t directory_room,
                ShortString& extension, std::size_t extension_room, ShortString& name, std::size_t name_room);
ShortString FILE_DIR(const ShortString& path);  // SPLIT_PATH's directory
// The full path of the running program, taken at first use.
const ShortString& PROGRAM_PATH();


// "+OK" on success; otherwise "-ERR (code) " and the message of the Win32
// error code, in lines of at most 80 characters, the whole at most 255.
ShortString SYS_ERROR_TEXT(bool success, std::int32_t code);
// The path without the base in front (compared without regard to case) and
// one separator behind it. The base counts as a prefix only where a path
// part ends: it ends in a separator, or the path ends or has one right after
// it, so c:\dial is not taken off c:\dialer\x. Otherwise the path unchanged.
ShortString RELATIVE_PATH(const ShortString& path, const ShortString& base);
ShortString RELATIVE_TO_CWD(const ShortString& path);
}  // namespace windosex
