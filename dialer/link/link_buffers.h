// The packet pool of each dialer link: frames waiting for the line or for
// the stack.
#pragma once

#include <cstdint>

constexpr std::int32_t PKT_BUFFERS = 32;
