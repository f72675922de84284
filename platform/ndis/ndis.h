// Our NDIS 3.0 protocol interface over Linux TAP devices.
//
// A protocol registers a record of handlers, opens adapters by name, takes
// packet and buffer descriptors from pools, sends, fetches the rest of a
// received frame with transfer-data, and asks information requests. The
// layer calls the protocol's handlers back the way NDIS would at dispatch
// level: receive indications (with a look-ahead shorter than most frames) and
// receive-complete from one producer thread per open adapter, completions of
// pended operations from whatever thread completes them.
//
// Adapters:
// - a name of an existing TAP device of the process's network namespace opens
//   that device (IFF_TAP | IFF_NO_PI); the layer never creates a device, and a
//   name that is not such a device fails with NDIS_STATUS_ADAPTER_NOT_FOUND;
// - "script:NAME" opens the scripted adapter NAME that a test made
//   (ScriptedAdapter below): it pends, fails and completes operations as the
//   test says, on other threads.
// Each adapter has a made-up, locally administered MAC address (for a TAP
// device distinct from the netdev's own) and applies the packet filter the
// protocol sets to what it indicates; until a filter is set nothing is
// indicated.
//
// Rules the layer keeps for its callers:
// - a handler of an open is never called after that open's close has
//   returned a status other than pending, or after its close-completion
//   handler, or after a failed open completion;
// - indications of one open are never concurrent with each other;
// - a close first aborts every pended send, transfer and request of the open
//   (their completion handlers run with NDIS_STATUS_REQUEST_ABORTED), and
//   deregistering a protocol closes every open it still has (a pended open
//   completes with NDIS_STATUS_REQUEST_ABORTED, a pended close completes).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace ndis {

// ---- Status values

using Status = std::uint32_t;
constexpr Status NDIS_STATUS_SUCCESS = 0x00000000;
constexpr Status NDIS_STATUS_PENDING = 0x00000103;
constexpr Status NDIS_STATUS_MEDIA_DISCONNECT = 0x4001000C;  // status indication only
constexpr Status NDIS_STATUS_FAILURE = 0xC0000001;
constexpr Status NDIS_STATUS_RESOURCES = 0xC000009A;
constexpr Status NDIS_STATUS_NOT_SUPPORTED = 0xC00000BB;
constexpr Status NDIS_STATUS_CLOSING = 0xC0010002;
constexpr Status NDIS_STATUS_BAD_VERSION = 0xC0010004;
constexpr Status NDIS_STATUS_BAD_CHARACTERISTICS = 0xC0010005;
constexpr Status NDIS_STATUS_ADAPTER_NOT_FOUND = 0xC0010006;
constexpr Status NDIS_STATUS_OPEN_FAILED = 0xC0010007;
constexpr Status NDIS_STATUS_REQUEST_ABORTED = 0xC001000C;
constexpr Status NDIS_STATUS_INVALID_PACKET = 0xC001000F;
constexpr Status NDIS_STATUS_INVALID_LENGTH = 0xC0010014;
constexpr Status NDIS_STATUS_INVALID_DATA = 0xC0010015;
constexpr Status NDIS_STATUS_UNSUPPORTED_MEDIA = 0xC0010019;

// ---- Information requests

using Oid = std::uint32_t;
constexpr Oid OID_GEN_MEDIA_SUPPORTED = 0x00010103;
constexpr Oid OID_GEN_MEDIA_IN_USE = 0x00010104;
constexpr Oid OID_GEN_MAXIMUM_LOOKAHEAD = 0x00010105;
constexpr Oid OID_GEN_MAXIMUM_FRAME_SIZE = 0x00010106;  // payload bytes behind the 14-byte header
constexpr Oid OID_GEN_LINK_SPEED = 0x00010107;          // units of 100 bit/s
constexpr Oid OID_GEN_CURRENT_PACKET_FILTER = 0x0001010E;
constexpr Oid OID_GEN_CURRENT_LOOKAHEAD = 0x0001010F;
constexpr Oid OID_GEN_MAXIMUM_TOTAL_SIZE = 0x00010111;  // whole frame
// Ours (the vendor range): the MTU of the link behind the adapter, which may
// exceed the frames the adapter carries (a TAP device set above 1500).
constexpr Oid OID_QUENLO_LINK_MTU = 0xFF010001;
constexpr Oid OID_802_3_PERMANENT_ADDRESS = 0x01010101;
constexpr Oid OID_802_3_CURRENT_ADDRESS = 0x01010102;

// Packet-filter bits (OID_GEN_CURRENT_PACKET_FILTER, a u32 in machine order).
// There is no multicast list: MULTICAST alone lets no multicast frame through.
constexpr std::uint32_t NDIS_PACKET_TYPE_DIRECTED = 0x01;
constexpr std::uint32_t NDIS_PACKET_TYPE_MULTICAST = 0x02;
constexpr std::uint32_t NDIS_PACKET_TYPE_ALL_MULTICAST = 0x04;
constexpr std::uint32_t NDIS_PACKET_TYPE_BROADCAST = 0x08;
constexpr std::uint32_t NDIS_PACKET_TYPE_PROMISCUOUS = 0x20;

enum class RequestType : std::uint32_t { QueryInformation = 1, SetInformation = 2 };

struct Request {
    RequestType Type;
    std::uint32_t Oid;
    void* InformationBuffer;
    std::uint32_t InformationBufferLength;
    std::uint32_t BytesDone;    // written by a query, read by a set
    std::uint32_t BytesNeeded;  // when the buffer was too short
};

// ---- Media, addresses, strings

enum class Medium : std::uint32_t { Medium802_3 = 0, Medium802_5 = 1, MediumFddi = 2 };

using PhysicalAddress = std::uint64_t;

// A counted wide string; Length and MaximumLength count bytes.
struct String {
    std::uint16_t Length;
    std::uint16_t MaximumLength;
    char16_t* Buffer;
};

// Builds a counted string from a zero-terminated text (at most 255 bytes are
// taken); its buffer comes from NdisAllocateMemory, MaximumLength bytes, and
// goes back with NdisFreeMemory. Buffer nil when there was no memory.
void NdisInitializeString(String* destination, const char* source);

// ---- Memory: counted pool blocks (non-paged, tag "Ndis")

Status NdisAllocateMemory(void** address, std::uint32_t length, std::uint32_t flags,
                          PhysicalAddress highest_acceptable);
// length is the length given at allocation.
void NdisFreeMemory(void* address, std::uint32_t length, std::uint32_t flags);

// ---- Spin locks (plain mutexes here)

using Irql = std::uint8_t;
struct SpinLock {
    std::mutex lock;
};
void KeInitializeSpinLock(SpinLock* lock);
void KeAcquireSpinLock(SpinLock* lock, Irql* old_irql);
void KeReleaseSpinLock(SpinLock* lock, Irql old_irql);

// ---- Packet and buffer descriptors

struct Packet;
struct Buffer;
struct PacketPool;
struct BufferPool;
using PacketPoolHandle = PacketPool*;
using BufferPoolHandle = BufferPool*;

void NdisAllocatePacketPool(Status* status, PacketPoolHandle* pool, std::uint32_t descriptors,
                            std::uint32_t protocol_reserved_length);
// A pool whose descriptors are still out is freed when the last comes back.
void NdisFreePacketPool(PacketPoolHandle pool);
void NdisAllocatePacket(Status* status, Packet** packet, PacketPoolHandle pool);  // RESOURCES when none is free
// Returns the descriptor; buffers still chained to it stay the caller's.
void NdisFreePacket(Packet* packet);
std::uint8_t* NdisProtocolReserved(Packet* packet);

void NdisAllocateBufferPool(Status* status, BufferPoolHandle* pool, std::uint32_t descriptors);
void NdisFreeBufferPool(BufferPoolHandle pool);
// A buffer descriptor describes `length` bytes at `address` (which stays the caller's).
void NdisAllocateBuffer(Status* status, Buffer** buffer, BufferPoolHandle pool, void* address,
                        std::uint32_t length);
void NdisFreeBuffer(Buffer* buffer);
void NdisQueryBuffer(Buffer* buffer, void** address, std::uint32_t* length);
void NdisGetNextBuffer(Buffer* buffer, Buffer** next);

void NdisChainBufferAtFront(Packet* packet, Buffer* buffer);
void NdisChainBufferAtBack(Packet* packet, Buffer* buffer);
void NdisUnchainBufferAtFront(Packet* packet, Buffer** buffer);  // nil when none is chained
void NdisQueryPacket(Packet* packet, std::uint32_t* buffer_count, Buffer** first_buffer,
                     std::uint32_t* total_length);

// ---- Protocol registration

struct ProtocolBlock;
struct OpenBlock;
using ProtocolHandle = ProtocolBlock*;
using BindingHandle = OpenBlock*;

using OpenAdapterCompleteFn = void (*)(void* binding_context, Status status, Status open_error_status);
using CloseAdapterCompleteFn = void (*)(void* binding_context, Status status);
using SendCompleteFn = void (*)(void* binding_context, Packet* packet, Status status);
using TransferDataCompleteFn = void (*)(void* binding_context, Packet* packet, Status status,
                                        std::uint32_t bytes_transferred);
using ResetCompleteFn = void (*)(void* binding_context, Status status);
using RequestCompleteFn = void (*)(void* binding_context, Request* request, Status status);
// header and look-ahead are valid only during the call; receive_context
// identifies the frame to NdisTransferData, also only during the call.
using ReceiveFn = Status (*)(void* binding_context, void* receive_context, const void* header,
                             std::uint32_t header_size, const void* lookahead, std::uint32_t lookahead_size,
                             std::uint32_t packet_size);
using ReceiveCompleteFn = void (*)(void* binding_context);
using StatusFn = void (*)(void* binding_context, Status general_status, void* status_buffer,
                          std::uint32_t status_buffer_size);
using StatusCompleteFn = void (*)(void* binding_context);

struct ProtocolCharacteristics {
    std::uint8_t MajorNdisVersion;  // 3
    std::uint8_t MinorNdisVersion;  // 0
    OpenAdapterCompleteFn OpenAdapterCompleteHandler;
    CloseAdapterCompleteFn CloseAdapterCompleteHandler;
    SendCompleteFn SendCompleteHandler;
    TransferDataCompleteFn TransferDataCompleteHandler;
    ResetCompleteFn ResetCompleteHandler;
    RequestCompleteFn RequestCompleteHandler;
    ReceiveFn ReceiveHandler;
    ReceiveCompleteFn ReceiveCompleteHandler;
    StatusFn StatusHandler;
    StatusCompleteFn StatusCompleteHandler;
    String Name;
};

// Version 3.0, all ten handlers and a non-empty name that no registered
// protocol has; the record is copied.
void NdisRegisterProtocol(Status* status, ProtocolHandle* protocol, const ProtocolCharacteristics* characteristics,
                          std::uint32_t characteristics_length);
// Closes every open the protocol still has (see the rules above), then forgets it.
void NdisDeregisterProtocol(Status* status, ProtocolHandle protocol);

// ---- Adapters

// *binding is written before the call returns, for success and pending alike
// (usable once a pended open has completed with success); nil on failure.
void NdisOpenAdapter(Status* status, Status* open_error_status, BindingHandle* binding,
                     std::uint32_t* selected_medium_index, const Medium* medium_array, std::uint32_t medium_array_size,
                     ProtocolHandle protocol, void* binding_context, const String* adapter_name,
                     std::uint32_t open_options, const void* addressing_information);
// Any status but pending ends the binding at once (also a failure).
// NDIS_STATUS_FAILURE from the open's own receive indication, where it would
// have to wait for itself.
void NdisCloseAdapter(Status* status, BindingHandle binding);
void NdisRequest(Status* status, BindingHandle binding, Request* request);
// Frames of 14 to 1514 bytes; a frame below 60 bytes is padded on the wire.
void NdisSend(Status* status, BindingHandle binding, Packet* packet);
// Only from within the receive handler, with its receive context: copies up
// to `bytes` of the frame from `offset` (counted from the end of the header)
// into the packet's buffers. A pended transfer completes through the
// transfer-data completion handler.
void NdisTransferData(Status* status, BindingHandle binding, void* receive_context, std::uint32_t offset,
                      std::uint32_t bytes, Packet* packet, std::uint32_t* bytes_transferred);

// The TAP devices of the process's network namespace, by name, sorted.
std::vector<std::string> ListTapAdapters();
// Current look-ahead of adapters opened from now on (default 64, at most 256).
void SetDefaultLookahead(std::uint32_t bytes);
constexpr std::uint32_t kMaxLookahead = 256;

// ---- Scripted adapters (tests)

enum class OpKind : int { Open = 0, Close = 1, Request = 2, Send = 3, Transfer = 4 };

// What the adapter does with one operation: finish it in the call with
// `status`, or pend it. A pended operation completes with `status` after
// `complete_after_ms` on the layer's completion thread, or when the test
// calls Complete (any thread); with complete_after_ms < 0 only the latter.
struct Outcome {
    bool pend = false;
    Status status = NDIS_STATUS_SUCCESS;
    std::int32_t complete_after_ms = -1;
    // Transfers only: at most this many bytes are transferred.
    std::uint32_t max_bytes = UINT32_MAX;

    static Outcome Now(Status s = NDIS_STATUS_SUCCESS) { return {false, s, -1, UINT32_MAX}; }
    static Outcome Pend(Status final_status = NDIS_STATUS_SUCCESS, std::int32_t after_ms = -1) {
        return {true, final_status, after_ms, UINT32_MAX};
    }
    Outcome& Short(std::uint32_t bytes) {
        max_bytes = bytes;
        return *this;
    }
};

struct AdapterConfig {
    std::uint8_t mac[6] = {0x02, 0x51, 0x00, 0x00, 0x00, 0x01};
    std::uint32_t max_frame_size = 1500;
    std::uint32_t lookahead = 64;
};

struct ScriptCounts {
    std::uint32_t opens = 0;     // opens that reached the adapter
    std::uint32_t closes = 0;    // closes that reached the adapter (not a failed open)
    std::uint32_t requests = 0;
    std::uint32_t sends = 0;
    std::uint32_t transfers = 0;
};

// A handle to an adapter opened as "script:NAME" while a handle to it exists.
// One open at a time. Operations take the next scripted outcome of their kind
// (in order), or the default of the kind when none is scripted (Now(SUCCESS)
// unless changed).
class ScriptedAdapter {
public:
    // nullptr when a scripted adapter of that name exists.
    static std::unique_ptr<ScriptedAdapter> Create(const std::string& name, const AdapterConfig& config = {});
    ~ScriptedAdapter();
    ScriptedAdapter(const ScriptedAdapter&) = delete;
    ScriptedAdapter& operator=(const ScriptedAdapter&) = delete;

    void Script(OpKind kind, Outcome outcome);
    void SetDefault(OpKind kind, Outcome outcome);

    // Completes the oldest pended operation of the kind on the calling thread,
    // with the scripted final status or the one given (and, for a transfer,
    // at most max_bytes). False when none is pending.
    bool Complete(OpKind kind);
    bool Complete(OpKind kind, Status status, std::uint32_t max_bytes = UINT32_MAX);
    std::uint32_t Pending(OpKind kind) const;
    // Waits (at most timeout_ms) until at least `count` operations of the kind are pending.
    bool WaitPending(OpKind kind, std::uint32_t count, std::int32_t timeout_ms) const;

    // A whole frame (14-byte header and data) through the packet filter, with
    // the adapter's current look-ahead or the one given (clamped to the
    // frame). True when it passed the filter and reached the protocol.
    bool Indicate(std::span<const std::uint8_t> frame);
    bool Indicate(std::span<const std::uint8_t> frame, std::uint32_t lookahead);
    // Any indication, past the filter: header bytes, then the frame's data
    // (what transfer-data can fetch), a look-ahead of that data (clamped to
    // what is given) and a packet size that need not match the data.
    bool IndicateRaw(std::span<const std::uint8_t> header, std::span<const std::uint8_t> data,
                     std::uint32_t lookahead, std::uint32_t packet_size);
    void IndicateComplete();

    bool Bound() const;                 // an open is established (not pending)
    std::uint32_t Filter() const;       // the current packet filter (0 when unbound)
    std::vector<std::uint32_t> FiltersSet() const;  // every filter set, in order
    std::vector<std::vector<std::uint8_t>> TakeSent();  // frames handed to the adapter, in order
    ScriptCounts Counts() const;
    const std::string& Name() const;

    struct State;

private:
    explicit ScriptedAdapter(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

constexpr char kScriptPrefix[] = "script:";

}  // namespace ndis
