#pragma once

#include <cstdint>

namespace nt {

using Status = std::int32_t;

constexpr Status STATUS_SUCCESS = 0;
constexpr Status STATUS_PENDING = 0x00000103;
constexpr Status STATUS_UNSUCCESSFUL = static_cast<Status>(0xC0000001u);
constexpr Status STATUS_INVALID_PARAMETER = static_cast<Status>(0xC000000Du);
constexpr Status STATUS_ACCESS_DENIED = static_cast<Status>(0xC0000022u);
constexpr Status STATUS_OBJECT_NAME_COLLISION = static_cast<Status>(0xC0000035u);
constexpr Status STATUS_OBJECT_PATH_NOT_FOUND = static_cast<Status>(0xC000003Au);
constexpr Status STATUS_QUOTA_EXCEEDED = static_cast<Status>(0xC0000044u);
constexpr Status STATUS_NAME_TOO_LONG = static_cast<Status>(0xC0000106u);
constexpr Status STATUS_INSUFFICIENT_RESOURCES = static_cast<Status>(0xC000009Au);
constexpr Status STATUS_INVALID_DEVICE_REQUEST = static_cast<Status>(0xC0000010u);

inline bool NT_SUCCESS(Status s) { return s >= 0; }

}  // namespace nt
