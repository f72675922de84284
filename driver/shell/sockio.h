// The request dispatcher: every request number user mode can send, and the
// last module start and first module stop of the driver.
#pragma once

#include <cstdint>

#include "driver/services/shortstring.h"
#include "platform/nt/wire.h"

// The request record as it crosses the device.
using SockIoRequest = nt::wire::Record;

namespace SOCKIO {

constexpr std::int32_t SLOT_COUNT = 16;

// The stores kept for user processes.
struct Stores {
    std::uint8_t SHARED_SLOTS[SLOT_COUNT][16];
    ShortString SHARED_TEXT;
    std::int32_t SHARED_COUNTER;
    std::int32_t ASYNC_ACTIVE;
};
extern Stores stores;

void INIT();  // the banner, then TCP attaches to the stack
void DONE();  // every interface deleted, then TCP detaches

// True when request n with first argument p0 is for administrators only.
bool ADMIN_REQUEST(std::uint32_t n, std::uint64_t p0);

// Test seam: the next `count` copy-backs of socket-call results made by this
// thread fail, as when the caller unmaps its buffer during the call.
void FAIL_COPY_BACKS(int count);

}  // namespace SOCKIO

// Serves request n on the record and returns its result; record.error gets
// the Winsock error word.
std::int32_t SOCK_IO(std::uint32_t n, SockIoRequest& record);
