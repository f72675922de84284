// The NDIS protocol binding. NDIS's handlers run at dispatch level in NDIS's
// context: they copy received frames into the adapter's receive ring, return
// send buffers and store completion statuses, and touch nothing else of the
// stack; receive-complete only queues the DPC that wakes the protocol thread.
//
// The ring has one producer (the receive indication and the transfer-data
// completion of the frame it started) and one consumer (VXD_RECV_PKT in the
// engine pass). The producer alone moves the write pointer, the consumer alone
// the read pointer; the counts change under the adapter's spin lock, and the
// producer reads bytes queued without it for its admission test (a stale value
// is never smaller than the true one).
//
// A block belongs to its caller until an open, close or request that NDIS
// pended outlives the caller's wait; a close of the block then hands it to the
// binding, which keeps it (with its request) until NDIS completes that
// operation, closes the adapter if the binding still holds one, and frees it.
#include "driver/net/ndis_bind.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "driver/services/vxd.h"
#include "driver/services/vxd_hooks.h"
#include "platform/ndis/ndis.h"

namespace NDIS_BIND {

constexpr std::uint32_t MAX_FRAME = 1514;       // longest entry: header and data
constexpr std::uint32_t SEND_BLOCK = 2048;      // memory per sent frame, also the longest frame taken
constexpr std::uint32_t POOL_DESCRIPTORS = 32;  // buffer and packet descriptors per adapter
constexpr std::int32_t WAIT_LIMIT_MS = 5000;    // the wait of a close when no wait routine is set

// The binding's part of the pending word: an operation is NDIS's, and the
// block has been handed to the binding.
constexpr std::uint64_t OUTSTANDING = 1ull << 32;
constexpr std::uint64_t ABANDONED = 1ull << 33;
constexpr std::uint64_t RELEASING = 1ull << 34;  // the outstanding operation is the binding's own close
constexpr std::uint64_t STATUS_BITS = 0xFFFFFFFFull;

}  // namespace NDIS_BIND

struct NdisAdapterBlock {
    ndis::BindingHandle binding_handle = nullptr;
    ndis::String adapter_name{0, 0, nullptr};
    ndis::BufferPoolHandle buffer_pool = nullptr;
    ndis::PacketPoolHandle packet_pool = nullptr;
    ndis::SpinLock spin_lock;
    ndis::Irql saved_level = 0;
    // The pending status in the low 32 bits, the binding's flags above; one
    // word, so that a completion stores its status and ends the operation at once.
    std::atomic<std::uint64_t> pending{0};
    std::uint32_t open_error_status = 0;
    std::uint32_t selected_medium_index = 0;
    ndis::Medium medium_array[1] = {ndis::Medium::Medium802_3};
    std::atomic<std::uint8_t*> write_pointer{nullptr};
    std::atomic<std::uint8_t*> read_pointer{nullptr};
    std::uint8_t* ring_end = nullptr;
    std::atomic<std::uint32_t> bytes_queued{0};
    std::atomic<std::uint32_t> frames_queued{0};
    std::atomic<bool> transfer_pending{false};
    // The adapter reported its medium gone (a device removed under the open).
    std::atomic<bool> media_lost{false};
    ndis::Request request{};
    std::uint8_t receive_ring[NDIS_RING_SIZE + NDIS_RING_SLACK];

    // The transfer in flight: its packet, and the entry bytes before and in it.
    ndis::Packet* transfer_packet = nullptr;
    std::uint32_t transfer_prefix = 0;
    std::uint32_t transfer_wanted = 0;
    // Called by every completion of an open, close or request.
    std::mutex signal_lock;
    void (*signal)(void*) = nullptr;
    void* signal_context = nullptr;
    std::atomic<std::uint32_t> accepted{0};
    std::atomic<std::uint32_t> refused{0};
    std::atomic<std::uint32_t> dropped{0};
    // Every live block, for the deregistration and against a second close.
    NdisAdapterBlock* next = nullptr;
    NdisAdapterBlock* prev = nullptr;
};

namespace NDIS_BIND {

namespace {

char16_t ProtoNameText[] = u"QuenloPkt";
const ndis::String ProtoName{static_cast<std::uint16_t>(9 * sizeof(char16_t)),
                             static_cast<std::uint16_t>(sizeof ProtoNameText), ProtoNameText};
ndis::ProtocolCharacteristics ProtocolChar{};
std::atomic<ndis::ProtocolHandle> NdisProtocolHandle{nullptr};
constexpr ndis::PhysicalAddress HighestAcceptableMax = ~ndis::PhysicalAddress{0};

std::mutex registration_lock;
std::atomic<WaitCompleteRoutine> wait_routine{nullptr};

std::mutex blocks_lock;
NdisAdapterBlock* blocks = nullptr;

void Link(NdisAdapterBlock* block) {
    std::lock_guard<std::mutex> hold(blocks_lock);
    block->next = blocks;
    if (blocks) blocks->prev = block;
    blocks = block;
}

void Unlink(NdisAdapterBlock* block) {
    std::lock_guard<std::mutex> hold(blocks_lock);
    if (block->prev)
        block->prev->next = block->next;
    else if (blocks == block)
        blocks = block->next;
    if (block->next) block->next->prev = block->prev;
    block->next = block->prev = nullptr;
}

bool Listed(NdisAdapterBlock* block) {
    std::lock_guard<std::mutex> hold(blocks_lock);
    for (NdisAdapterBlock* b = blocks; b; b = b->next)
        if (b == block) return true;
    return false;
}

std::uint8_t* RingStart(NdisAdapterBlock* block) { return block->receive_ring; }

// ---- The pending word

// An operation goes to NDIS: pending status 0x103, and NDIS owes a completion
// until the call returns otherwise or the completion handler runs.
void BeginOperation(NdisAdapterBlock* block) {
    const std::uint64_t keep = block->pending.load() & ABANDONED;
    block->pending.store(keep | OUTSTANDING | NDIS_STATUS_PENDING, std::memory_order_release);
}

// The call did not pend: no completion will come; the status stays 0x103.
void EndedAtOnce(NdisAdapterBlock* block) { block->pending.fetch_and(~OUTSTANDING, std::memory_order_acq_rel); }

// Hands the block to the binding when an operation is still NDIS's; false
// when none is, and the caller may go on with the block.
bool Abandon(NdisAdapterBlock* block) {
    std::uint64_t old = block->pending.load(std::memory_order_acquire);
    while (old & OUTSTANDING)
        if (block->pending.compare_exchange_weak(old, old | ABANDONED, std::memory_order_acq_rel)) return true;
    return false;
}

void FreeBlock(NdisAdapterBlock* block) {
    Unlink(block);
    ndis::NdisFreeBufferPool(block->buffer_pool);
    ndis::NdisFreePacketPool(block->packet_pool);
    if (block->adapter_name.Buffer)
        ndis::NdisFreeMemory(block->adapter_name.Buffer, block->adapter_name.MaximumLength, 0);
    block->~NdisAdapterBlock();
    VXD_FREEMEM(block, sizeof(NdisAdapterBlock));
}

// The binding owns the block and NDIS owes it nothing: it closes the adapter
// if the block still holds one, and frees the block once that is done.
// `closed`: what just completed was that close. The binding handle is only
// read here: the adapter's indications may still be reading it.
void Release(NdisAdapterBlock* block, bool closed) {
    ndis::BindingHandle binding = closed ? nullptr : block->binding_handle;
    if (binding) {
        block->pending.store(ABANDONED | RELEASING | OUTSTANDING | NDIS_STATUS_PENDING, std::memory_order_release);
        ndis::Status status = ndis::NDIS_STATUS_FAILURE;
        ndis::NdisCloseAdapter(&status, binding);
        if (status == ndis::NDIS_STATUS_PENDING) return;  // its completion frees the block
    }
    FreeBlock(block);
}

// A completion handler's end: the final status stored and the operation
// ended in one step; then the waiter's signal. Past the store the block may
// be gone (its caller frees it), unless the binding owns it.
void Settle(NdisAdapterBlock* block, ndis::Status status) {
    void (*signal)(void*);
    void* context;
    {
        std::lock_guard<std::mutex> hold(block->signal_lock);
        signal = block->signal;
        context = block->signal_context;
    }
    std::uint64_t old = block->pending.load(std::memory_order_acquire);
    while (!block->pending.compare_exchange_weak(old, (old & ABANDONED) | status, std::memory_order_acq_rel)) {
    }
    if (old & ABANDONED) Release(block, (old & RELEASING) != 0);
    if (signal) signal(context);
}

std::uint32_t DefaultWait(NdisHandle block) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_LIMIT_MS);
    std::uint32_t status = VXD_GET_PENDING_RESULT(block);
    while (status == NDIS_STATUS_PENDING && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        status = VXD_GET_PENDING_RESULT(block);
    }
    return status;
}

std::uint32_t WaitFor(NdisHandle block) {
    WaitCompleteRoutine wait = wait_routine.load();
    return wait ? wait(block) : DefaultWait(block);
}

// ---- The receive ring

// Commits the entry at the write pointer.
void PacketDone(NdisAdapterBlock* block, std::uint32_t length) {
    std::uint8_t* p = block->write_pointer.load(std::memory_order_relaxed) + length + 2;
    if (p >= block->ring_end) p = RingStart(block);
    block->write_pointer.store(p, std::memory_order_relaxed);
    ndis::KeAcquireSpinLock(&block->spin_lock, &block->saved_level);
    block->bytes_queued.fetch_add(length + 2, std::memory_order_release);
    block->frames_queued.fetch_add(1, std::memory_order_release);
    ndis::KeReleaseSpinLock(&block->spin_lock, block->saved_level);
}

// ---- NDIS handlers

void PacketOpenAdapterComplete(void* context, ndis::Status status, ndis::Status open_error_status) {
    auto* block = static_cast<NdisAdapterBlock*>(context);
    block->open_error_status = open_error_status;
    // A failed open holds no binding: the block must go without a close.
    if (status != ndis::NDIS_STATUS_SUCCESS) block->binding_handle = nullptr;
    Settle(block, status);
}

void PacketCloseAdapterComplete(void* context, ndis::Status status) {
    Settle(static_cast<NdisAdapterBlock*>(context), status);
}

void PacketRequestComplete(void* context, ndis::Request* request, ndis::Status status) {
    auto* block = static_cast<NdisAdapterBlock*>(context);
    if (request != &block->request) return;  // not this adapter's request
    Settle(block, status);
}

void PacketSendComplete(void* context, ndis::Packet* packet, ndis::Status status) {
    (void)context;
    (void)status;  // a sent frame is gone either way
    ndis::Buffer* buffer = nullptr;
    ndis::NdisUnchainBufferAtFront(packet, &buffer);
    if (buffer) {
        void* memory = nullptr;
        ndis::NdisQueryBuffer(buffer, &memory, nullptr);
        ndis::NdisFreeMemory(memory, SEND_BLOCK, 0);
        ndis::NdisFreeBuffer(buffer);
    }
    ndis::NdisFreePacket(packet);
}

void PacketTransferDataComplete(void* context, ndis::Packet* packet, ndis::Status status,
                                std::uint32_t bytes_transferred) {
    auto* block = static_cast<NdisAdapterBlock*>(context);
    if (!block->transfer_pending.load(std::memory_order_acquire) || packet != block->transfer_packet) return;
    ndis::Buffer* buffer = nullptr;
    ndis::NdisUnchainBufferAtFront(packet, &buffer);
    ndis::NdisFreeBuffer(buffer);
    ndis::NdisFreePacket(packet);
    block->transfer_packet = nullptr;
    // Only the bytes that arrived belong to the entry.
    const std::uint32_t length = block->transfer_prefix + std::min(bytes_transferred, block->transfer_wanted);
    if (status == ndis::NDIS_STATUS_SUCCESS && length > 0) {
        const auto word = static_cast<std::uint16_t>(length);
        std::memcpy(block->write_pointer.load(std::memory_order_relaxed), &word, 2);
        PacketDone(block, length);
    } else {
        block->dropped.fetch_add(1, std::memory_order_relaxed);
    }
    // Last: the next indication may write behind the committed entry from here on.
    block->transfer_pending.store(false, std::memory_order_release);
}

ndis::Status PacketReceiveIndicate(void* context, void* receive_context, const void* header,
                                   std::uint32_t header_size, const void* lookahead, std::uint32_t lookahead_size,
                                   std::uint32_t packet_size) {
    auto* block = static_cast<NdisAdapterBlock*>(context);
    if (lookahead_size > packet_size) lookahead_size = packet_size;
    const std::uint64_t length = std::uint64_t{header_size} + packet_size;
    // The flag first: a transfer that completed on another thread has counted
    // its entry before it cleared the flag, so bytes queued read after it is
    // never below the truth.
    const bool pending = block->transfer_pending.load(std::memory_order_acquire);
    const std::uint64_t queued = block->bytes_queued.load(std::memory_order_acquire);
    if (pending || length > MAX_FRAME || length == 0 || !(queued + length + 2 < NDIS_RING_SIZE) ||
        (header_size && !header) || (lookahead_size && !lookahead)) {
        block->refused.fetch_add(1, std::memory_order_relaxed);
        return ndis::NDIS_STATUS_SUCCESS;
    }
    std::uint8_t* entry = block->write_pointer.load(std::memory_order_relaxed);
    const auto word = static_cast<std::uint16_t>(length);
    std::memcpy(entry, &word, 2);
    if (header_size) std::memcpy(entry + 2, header, header_size);
    if (lookahead_size) std::memcpy(entry + 2 + header_size, lookahead, lookahead_size);
    if (packet_size == lookahead_size) {
        block->accepted.fetch_add(1, std::memory_order_relaxed);
        PacketDone(block, static_cast<std::uint32_t>(length));
        return ndis::NDIS_STATUS_SUCCESS;
    }
    // The rest of the frame goes straight into the entry, behind the look-ahead.
    ndis::Status status;
    ndis::Packet* packet = nullptr;
    ndis::NdisAllocatePacket(&status, &packet, block->packet_pool);
    if (status != ndis::NDIS_STATUS_SUCCESS) {
        block->refused.fetch_add(1, std::memory_order_relaxed);
        return ndis::NDIS_STATUS_SUCCESS;
    }
    const std::uint32_t rest = packet_size - lookahead_size;
    ndis::Buffer* buffer = nullptr;
    ndis::NdisAllocateBuffer(&status, &buffer, block->buffer_pool, entry + 2 + header_size + lookahead_size, rest);
    if (status != ndis::NDIS_STATUS_SUCCESS) {
        ndis::NdisFreePacket(packet);
        block->refused.fetch_add(1, std::memory_order_relaxed);
        return ndis::NDIS_STATUS_SUCCESS;
    }
    ndis::NdisChainBufferAtFront(packet, buffer);
    block->transfer_packet = packet;
    block->transfer_prefix = header_size + lookahead_size;
    block->transfer_wanted = rest;
    block->accepted.fetch_add(1, std::memory_order_relaxed);
    block->transfer_pending.store(true, std::memory_order_relaxed);
    std::uint32_t transferred = 0;
    ndis::NdisTransferData(&status, block->binding_handle, receive_context, lookahead_size, rest, packet,
                           &transferred);
    if (status != ndis::NDIS_STATUS_PENDING) PacketTransferDataComplete(block, packet, status, transferred);
    return ndis::NDIS_STATUS_SUCCESS;
}

void PacketReceiveComplete(void* context) {
    (void)context;
    VXD_TCPCALLBACK();
}

void PacketResetComplete(void*, ndis::Status) {}
void PacketStatus(void* context, ndis::Status status, void*, std::uint32_t) {
    if (context && status == ndis::NDIS_STATUS_MEDIA_DISCONNECT)
        static_cast<NdisAdapterBlock*>(context)->media_lost.store(true, std::memory_order_release);
}
void PacketStatusComplete(void*) {}

// ---- Registration, open, close, request

ndis::Status NDIS_INIT() {
    ProtocolChar = {};
    ProtocolChar.MajorNdisVersion = 3;
    ProtocolChar.MinorNdisVersion = 0;
    ProtocolChar.OpenAdapterCompleteHandler = PacketOpenAdapterComplete;
    ProtocolChar.CloseAdapterCompleteHandler = PacketCloseAdapterComplete;
    ProtocolChar.SendCompleteHandler = PacketSendComplete;
    ProtocolChar.TransferDataCompleteHandler = PacketTransferDataComplete;
    ProtocolChar.ResetCompleteHandler = PacketResetComplete;
    ProtocolChar.RequestCompleteHandler = PacketRequestComplete;
    ProtocolChar.ReceiveHandler = PacketReceiveIndicate;
    ProtocolChar.ReceiveCompleteHandler = PacketReceiveComplete;
    ProtocolChar.StatusHandler = PacketStatus;
    ProtocolChar.StatusCompleteHandler = PacketStatusComplete;
    ProtocolChar.Name = ProtoName;
    ndis::Status status;
    ndis::ProtocolHandle handle = nullptr;
    ndis::NdisRegisterProtocol(&status, &handle, &ProtocolChar, sizeof ProtocolChar);
    NdisProtocolHandle.store(status == ndis::NDIS_STATUS_SUCCESS ? handle : nullptr);
    return status;
}

ndis::Status NDIS_DONE() {
    ndis::ProtocolHandle handle = NdisProtocolHandle.exchange(nullptr);
    if (!handle) return ndis::NDIS_STATUS_SUCCESS;
    ndis::Status status;
    // Ends every binding the protocol still has; the blocks that the binding
    // owns are released by the completions this brings.
    ndis::NdisDeregisterProtocol(&status, handle);
    std::lock_guard<std::mutex> hold(blocks_lock);
    for (NdisAdapterBlock* b = blocks; b; b = b->next) b->binding_handle = nullptr;
    return status;
}

ndis::Status NDIS_OPEN(NdisAdapterBlock* block, const char* name) {
    block->pending.store(NDIS_STATUS_PENDING);
    ndis::NdisInitializeString(&block->adapter_name, name);
    if (!block->adapter_name.Buffer) return ndis::NDIS_STATUS_RESOURCES;
    ndis::Status status = ndis::NDIS_STATUS_FAILURE;
    ndis::Status open_error = ndis::NDIS_STATUS_SUCCESS;
    BeginOperation(block);
    ndis::NdisOpenAdapter(&status, &open_error, &block->binding_handle, &block->selected_medium_index,
                          block->medium_array, 1, NdisProtocolHandle.load(), block, &block->adapter_name, 0,
                          nullptr);
    if (status != ndis::NDIS_STATUS_PENDING) {
        block->open_error_status = open_error;
        EndedAtOnce(block);
    }
    ndis::NdisFreeMemory(block->adapter_name.Buffer, block->adapter_name.MaximumLength, 0);
    block->adapter_name = {0, 0, nullptr};
    return status;
}

// The close step proper; 0x103 when it pended.
ndis::Status NDIS_CLOSE(NdisAdapterBlock* block) {
    block->pending.store(NDIS_STATUS_PENDING);
    ndis::BindingHandle binding = block->binding_handle;
    if (!binding) return ndis::NDIS_STATUS_SUCCESS;
    BeginOperation(block);
    ndis::Status status = ndis::NDIS_STATUS_FAILURE;
    ndis::NdisCloseAdapter(&status, binding);
    // Only now: until the close returns, the adapter's indications read it.
    // Nothing else can act on the block meanwhile: it is still the caller's.
    block->binding_handle = nullptr;
    if (status != ndis::NDIS_STATUS_PENDING) EndedAtOnce(block);
    return status;
}

ndis::Status NDIS_Request(NdisAdapterBlock* block) {
    BeginOperation(block);
    ndis::Status status = ndis::NDIS_STATUS_FAILURE;
    ndis::NdisRequest(&status, block->binding_handle, &block->request);
    if (status != ndis::NDIS_STATUS_PENDING) EndedAtOnce(block);
    return status;
}

}  // namespace

}  // namespace NDIS_BIND

using namespace NDIS_BIND;

void VXD_SET_WAITCOMPLETE(WaitCompleteRoutine wait) { wait_routine.store(wait); }

std::uint32_t VXD_NET_START() {
    std::lock_guard<std::mutex> hold(registration_lock);
    if (NdisProtocolHandle.load()) return NDIS_STATUS_SUCCESS;  // registered once only
    return NDIS_INIT();
}

std::uint32_t VXD_NET_FINISH() {
    std::lock_guard<std::mutex> hold(registration_lock);
    return NDIS_DONE();
}

bool VXD_NDIS_LOADED() { return true; }

std::int32_t VXD_NDIS_OPEN(NdisHandle& handle, const char* name) {
    handle = nullptr;
    void* memory = VXD_NEWNONPAGED(sizeof(NdisAdapterBlock));
    if (!memory) return -1;
    auto* block = new (memory) NdisAdapterBlock;
    block->write_pointer.store(RingStart(block));
    block->read_pointer.store(RingStart(block));
    block->ring_end = RingStart(block) + NDIS_RING_SIZE;
    ndis::Status status;
    ndis::NdisAllocateBufferPool(&status, &block->buffer_pool, POOL_DESCRIPTORS);
    if (status == ndis::NDIS_STATUS_SUCCESS)
        ndis::NdisAllocatePacketPool(&status, &block->packet_pool, POOL_DESCRIPTORS, 0);
    ndis::KeInitializeSpinLock(&block->spin_lock);
    Link(block);
    if (status == ndis::NDIS_STATUS_SUCCESS) status = NDIS_OPEN(block, name);
    if (status == ndis::NDIS_STATUS_SUCCESS || status == ndis::NDIS_STATUS_PENDING) {
        handle = block;
    } else {
        FreeBlock(block);
    }
    return static_cast<std::int32_t>(status);
}

std::int32_t VXD_NDIS_CLOSE(NdisHandle handle) {
    if (!handle || !Listed(handle)) return -1;
    // An open or request still NDIS's: the block stays until it completes.
    if (Abandon(handle)) return static_cast<std::int32_t>(NDIS_STATUS_PENDING);
    ndis::Status status = NDIS_CLOSE(handle);
    if (status == ndis::NDIS_STATUS_PENDING) {
        if (WaitFor(handle) == NDIS_STATUS_PENDING && Abandon(handle))
            return static_cast<std::int32_t>(NDIS_STATUS_PENDING);  // freed at its late completion
        status = ndis::NDIS_STATUS_SUCCESS;
    }
    FreeBlock(handle);
    return static_cast<std::int32_t>(status);
}

bool VXD_MEDIA_LOST(NdisHandle handle) {
    return handle && handle->media_lost.load(std::memory_order_acquire);
}

std::uint32_t VXD_GET_PENDING_RESULT(NdisHandle handle) {
    if (!handle) return 0xFFFFFFFFu;
    return static_cast<std::uint32_t>(handle->pending.load(std::memory_order_acquire) & STATUS_BITS);
}

std::int32_t VXD_NDIS_REQUEST(NdisHandle handle, bool set, NdisRequestRecord* request) {
    if (!handle) return -1;
    // The request structure is still NDIS's while an operation is outstanding.
    if (!request || (handle->pending.load(std::memory_order_acquire) & OUTSTANDING))
        return static_cast<std::int32_t>(ndis::NDIS_STATUS_FAILURE);
    handle->request = {};
    handle->request.Type = set ? ndis::RequestType::SetInformation : ndis::RequestType::QueryInformation;
    handle->request.Oid = request->oid;
    handle->request.InformationBuffer = reinterpret_cast<std::uint8_t*>(request) + offsetof(NdisRequestRecord, data);
    handle->request.InformationBufferLength = request->length;
    return static_cast<std::int32_t>(NDIS_Request(handle));
}

std::int32_t VXD_SEND_PKT(NdisHandle handle, const std::uint8_t* data, std::int32_t length) {
    if (!handle) return -1;
    if (length <= 0 || length > static_cast<std::int32_t>(SEND_BLOCK) || !data) return 0;
    ndis::Status status;
    ndis::Packet* packet = nullptr;
    ndis::NdisAllocatePacket(&status, &packet, handle->packet_pool);
    if (status != ndis::NDIS_STATUS_SUCCESS) return 0;
    void* memory = nullptr;
    if (ndis::NdisAllocateMemory(&memory, SEND_BLOCK, 0, HighestAcceptableMax) != ndis::NDIS_STATUS_SUCCESS) {
        ndis::NdisFreePacket(packet);
        return 0;
    }
    std::memcpy(memory, data, static_cast<std::size_t>(length));
    ndis::Buffer* buffer = nullptr;
    ndis::NdisAllocateBuffer(&status, &buffer, handle->buffer_pool, memory, static_cast<std::uint32_t>(length));
    if (status != ndis::NDIS_STATUS_SUCCESS) {
        ndis::NdisFreeMemory(memory, SEND_BLOCK, 0);
        ndis::NdisFreePacket(packet);
        return 0;
    }
    ndis::NdisChainBufferAtFront(packet, buffer);
    ndis::NdisSend(&status, handle->binding_handle, packet);
    if (status != ndis::NDIS_STATUS_PENDING) PacketSendComplete(handle, packet, status);
    return length;
}

std::int32_t VXD_RECV_PKT(NdisHandle handle, std::uint8_t* buffer, std::int32_t max) {
    if (!handle) return -1;
    if (handle->frames_queued.load(std::memory_order_acquire) == 0) return 0;
    if (max < 0) max = 0;
    if (!buffer && max > 0) return 0;
    std::uint8_t* entry = handle->read_pointer.load(std::memory_order_relaxed);
    std::uint16_t length;
    std::memcpy(&length, entry, 2);
    const std::uint32_t n = std::min<std::uint32_t>(length, static_cast<std::uint32_t>(max));
    if (n) std::memcpy(buffer, entry + 2, n);
    std::uint8_t* p = entry + length + 2;
    if (p >= handle->ring_end) p = RingStart(handle);
    handle->read_pointer.store(p, std::memory_order_relaxed);
    ndis::KeAcquireSpinLock(&handle->spin_lock, &handle->saved_level);
    handle->frames_queued.fetch_sub(1, std::memory_order_relaxed);
    // Release: the producer may write over the entry once it sees the room.
    handle->bytes_queued.fetch_sub(std::uint32_t{length} + 2, std::memory_order_release);
    ndis::KeReleaseSpinLock(&handle->spin_lock, handle->saved_level);
    return static_cast<std::int32_t>(n);
}

void VXD_SET_COMPLETION_EVENT(NdisHandle handle, void (*signal)(void* context), void* context) {
    if (!handle) return;
    std::lock_guard<std::mutex> hold(handle->signal_lock);
    handle->signal = signal;
    handle->signal_context = context;
}

NdisRingState VXD_RING_STATE(NdisHandle handle) {
    if (!handle) return {};
    NdisRingState s{};
    ndis::KeAcquireSpinLock(&handle->spin_lock, &handle->saved_level);
    s.bytes_queued = handle->bytes_queued.load();
    s.frames_queued = handle->frames_queued.load();
    ndis::KeReleaseSpinLock(&handle->spin_lock, handle->saved_level);
    s.write_offset = static_cast<std::uint32_t>(handle->write_pointer.load() - RingStart(handle));
    s.read_offset = static_cast<std::uint32_t>(handle->read_pointer.load() - RingStart(handle));
    s.transfer_pending = handle->transfer_pending.load();
    s.accepted = handle->accepted.load();
    s.refused = handle->refused.load();
    s.dropped = handle->dropped.load();
    return s;
}
