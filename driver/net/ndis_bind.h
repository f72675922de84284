// The NDIS protocol binding: registration of the protocol "QuenloPkt",
// adapter open and close, information requests, sends, and the receive ring
// that the protocol's receive handlers fill. Everything takes and returns plain
// values: an adapter handle is the address of its block.
#pragma once

#include <cstdint>

struct NdisAdapterBlock;
using NdisHandle = NdisAdapterBlock*;

constexpr std::uint32_t NDIS_STATUS_SUCCESS = 0;
constexpr std::uint32_t NDIS_STATUS_PENDING = 0x103;

constexpr std::uint32_t OID_GEN_CURRENT_PACKET_FILTER = 0x0001010E;
constexpr std::uint32_t OID_802_3_CURRENT_ADDRESS = 0x01010102;
constexpr std::uint32_t OID_GEN_MAXIMUM_FRAME_SIZE = 0x00010106;
constexpr std::uint32_t OID_QUENLO_LINK_MTU = 0xFF010001;  // the link's MTU, above what a frame carries

// The request record a caller hands to VXD_NDIS_REQUEST: OID, length, then
// `length` bytes of data. It stays the caller's, and must stay alive until the
// request has completed.
struct NdisRequestRecord {
    std::uint32_t oid;
    std::uint32_t length;
    std::uint8_t data[1];
};

// The wait routine for pending operations (the adapter interface provides it).
using WaitCompleteRoutine = std::uint32_t (*)(NdisHandle block);
void VXD_SET_WAITCOMPLETE(WaitCompleteRoutine wait);

std::uint32_t VXD_NET_START();
// Deregistering ends every binding still open (pended operations complete as
// aborted); blocks still held then close without NDIS.
std::uint32_t VXD_NET_FINISH();
bool VXD_NDIS_LOADED();

std::int32_t VXD_NDIS_OPEN(NdisHandle& handle, const char* name);
// 0x103 when an open, close or request of the block is still NDIS's after
// the wait: the block then belongs to the binding, which closes the adapter
// (when the operation left it open) and frees the block once NDIS has
// completed that operation, or at VXD_NET_FINISH. -1 for nil and for a block
// that is not (or no longer) open.
std::int32_t VXD_NDIS_CLOSE(NdisHandle handle);
std::uint32_t VXD_GET_PENDING_RESULT(NdisHandle handle);
// True once the adapter has reported its medium gone; it does not come back.
bool VXD_MEDIA_LOST(NdisHandle handle);
// Refused (NDIS failure status) while an operation of the block is still NDIS's.
std::int32_t VXD_NDIS_REQUEST(NdisHandle handle, bool set, NdisRequestRecord* request);

std::int32_t VXD_SEND_PKT(NdisHandle handle, const std::uint8_t* data, std::int32_t length);
std::int32_t VXD_RECV_PKT(NdisHandle handle, std::uint8_t* buffer, std::int32_t max);

// Set by every completion of a pending open, close or request, so that a
// waiter can wait on it rather than on protocol-thread cycles.
void VXD_SET_COMPLETION_EVENT(NdisHandle handle, void (*signal)(void* context), void* context);

// The receive ring of an adapter: entries of a u16 length and the frame, back
// to back from the write pointer, never wrapped inside an entry.
constexpr std::uint32_t NDIS_RING_SIZE = 32768;
constexpr std::uint32_t NDIS_RING_SLACK = 2048;

// A look at an adapter's ring, for tests and diagnostics.
struct NdisRingState {
    std::uint32_t bytes_queued;
    std::uint32_t frames_queued;
    std::uint32_t write_offset;  // from the ring start
    std::uint32_t read_offset;
    bool transfer_pending;
    std::uint32_t accepted;  // indications taken into the ring (committed or under transfer)
    std::uint32_t refused;   // indications dropped at once
    std::uint32_t dropped;   // entries dropped because their transfer failed
};
NdisRingState VXD_RING_STATE(NdisHandle handle);
