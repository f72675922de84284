// The core of the NDIS layer: protocols, opens and closes, information
// requests, sends, transfers and indications, and the pended operations of
// an open with their completion.
//
// An open counts the handler calls in progress on it. A close first stops its
// adapter's indications, aborts what is pended and then waits until no other
// thread is inside one of the open's handlers; only then does the binding end,
// so the protocol may free what its handlers touch once the close is done.
// Operations are popped from the pended list and counted as a handler call in
// one step under the open's lock, so each is completed or aborted once.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/ndis/miniport.h"
#include "platform/nt/dpc.h"

namespace ndis {

// One registered protocol. NdisDeregisterProtocol deletes it only after force-closing the opens
// that point to it. Each open copies chars, so handler calls do not go through this block.
struct ProtocolBlock {
    ProtocolCharacteristics chars;
    std::string name;
    // Set under the registry lock before the opens are collected. From then on NdisOpenAdapter
    // refuses the protocol and a second deregistration fails.
    bool deregistering = false;
};

// States only move forward. An open starts at Opening when it pends and at Open when it does not;
// a failed or aborted one goes from Opening straight to Closed. Once the open is registered, the
// state changes under OpenBlock::m.
enum class OpenState { Opening, Open, Closing, Closed };

namespace {

// The request and packet pointers are borrowed from the protocol and used again at completion, so
// they must stay valid until the matching completion handler is called.
struct PendingOp {
    std::uint64_t id = 0;
    OpKind kind = OpKind::Open;
    // Reported when the timer completes the operation; a status passed to CompletePending takes
    // its place.
    Status final_status = NDIS_STATUS_SUCCESS;
    // Caps a transfer's copy; the default means no cap. CompleteOp takes the smaller of this and
    // its caller's limit, so 100 stored and 60 passed copies at most 60 bytes.
    std::uint32_t max_bytes = UINT32_MAX;
    Request* request = nullptr;
    Packet* packet = nullptr;
    std::vector<std::uint8_t> source;  // transfer: the frame's bytes from the requested offset
};

// Lives on Deliver's stack, and its address is the receive context given to the protocol. It is
// therefore valid only while ReceiveHandler runs.
struct Indication {
    const std::uint8_t* data;  // the frame's data behind the header
    std::uint32_t available;
    // The protocol asked for the rest of the frame: it took the frame.
    mutable bool transfer_asked = false;
};

}  // namespace

// The registry holds one reference and calls that look a handle up take another through Find, so
// the block outlives its removal from the registry while such a call is still using it.
struct OpenBlock {
    ProtocolBlock* protocol = nullptr;
    ProtocolCharacteristics chars{};
    void* context = nullptr;
    std::shared_ptr<detail::Miniport> miniport;
    std::uint8_t mac[6] = {};
    std::uint32_t max_frame = 1500;
    std::uint32_t link_mtu = 1500;

    std::mutex m;
    std::condition_variable cv;  // state, pended list and handler count changes
    OpenState state = OpenState::Opening;
    bool handle_closed = false;  // the protocol closed it from inside a handler while it was closing
    std::deque<PendingOp> pending;
    // Raised in EnterLocked and lowered in Leave. Nested handler calls on one thread each count,
    // matching the entries that thread has in t_in_handler.
    int callbacks = 0;

    // The filter and look-ahead are atomic because the indication path reads them without taking
    // m, while a request may be changing them.
    std::atomic<std::uint32_t> filter{0};
    std::atomic<std::uint32_t> lookahead{64};
    std::mutex indicate_lock;  // one indication at a time
    std::atomic<const void*> current{nullptr};  // the receive context during an indication
};

namespace {

struct Registry {
    std::mutex m;
    std::vector<ProtocolBlock*> protocols;
    // The key is the raw pointer handed out as the binding handle. Handles are looked up here
    // before they are dereferenced, so one whose open has been removed gives null from Find and
    // the call fails.
    std::unordered_map<OpenBlock*, std::shared_ptr<OpenBlock>> opens;
    std::uint64_t next_id = 1;
};

Registry& Reg() {
    static Registry* const registry = new Registry;  // never destroyed: threads may outlive statics
    return *registry;
}

std::atomic<std::uint32_t> g_default_lookahead{64};

std::uint64_t NextId() {
    std::lock_guard<std::mutex> hold(Reg().m);
    return Reg().next_id++;
}

std::shared_ptr<OpenBlock> Find(BindingHandle handle) {
    if (!handle) return nullptr;
    std::lock_guard<std::mutex> hold(Reg().m);
    auto it = Reg().opens.find(handle);
    return it == Reg().opens.end() ? nullptr : it->second;
}

// ---- Handler calls in progress

thread_local std::vector<OpenBlock*> t_in_handler;

// How many handler calls of this open are on the current thread's stack. Shutdown subtracts them
// from its wait, and NdisCloseAdapter uses them to tell a close made inside a handler from one
// made by another thread.
int Mine(OpenBlock* open) {
    return static_cast<int>(std::count(t_in_handler.begin(), t_in_handler.end(), open));
}

// open->m held. Counts a handler call when the open's state allows it.
bool EnterLocked(OpenBlock* open, bool while_closing) {
    // This outranks while_closing: once the protocol has let the binding go, even aborts are no
    // longer reported to it.
    if (open->handle_closed) return false;
    if (open->state != OpenState::Open && !(while_closing && open->state == OpenState::Closing)) return false;
    // The count and the thread's own list change together, so each successful entry needs exactly
    // one Leave on the same thread, or a close waits forever.
    ++open->callbacks;
    t_in_handler.push_back(open);
    return true;
}

void Leave(OpenBlock* open) {
    // Removes the innermost entry. A reverse iterator's base() lies one past its element, hence
    // the std::next: leaving A with {A, B, A} erases the last A and keeps {A, B}.
    auto it = std::find(t_in_handler.rbegin(), t_in_handler.rend(), open);
    if (it != t_in_handler.rend()) t_in_handler.erase(std::next(it).base());
    std::lock_guard<std::mutex> hold(open->m);
    --open->callbacks;
    // Wakes a Shutdown that is waiting for the count to fall.
    open->cv.notify_all();
}

// ---- Timed completions of pended operations

bool CompleteById(const std::shared_ptr<OpenBlock>& open, std::uint64_t id);

// One thread completes pended operations when they fall due. It holds opens weakly and names
// operations by id, so an entry for something already finished does nothing.
class Completer {
public:
    ~Completer() {
        {
            std::lock_guard<std::mutex> hold(m_);
            stop_ = true;
            cv_.notify_all();
        }
        // Joined after the lock is released, because Run needs m_ to see stop_ and return.
        if (thread_.joinable()) thread_.join();
    }

    void Add(const std::shared_ptr<OpenBlock>& open, std::uint64_t id, std::int32_t after_ms) {
        std::lock_guard<std::mutex> hold(m_);
        if (stop_) return;
        // The thread starts with the first timed operation, so a process that never pends one has
        // no extra thread.
        if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
        items_.push_back({std::chrono::steady_clock::now() + std::chrono::milliseconds(after_ms), open, id});
        // Run may be sleeping until a later item: if it waits for one due in 500 ms and this one
        // is due in 10 ms, it must look again.
        cv_.notify_all();
    }

private:
    struct Item {
        std::chrono::steady_clock::time_point due;
        std::weak_ptr<OpenBlock> open;
        std::uint64_t id;
    };

    void Run() {
        std::unique_lock<std::mutex> lk(m_);
        while (!stop_) {
            if (items_.empty()) {
                cv_.wait(lk);
                continue;
            }
            // The list is in order of adding, not of due time. On equal times min_element returns
            // the first, so the operation added earlier completes first.
            auto first = std::min_element(items_.begin(), items_.end(),
                                          [](const Item& a, const Item& b) { return a.due < b.due; });
            if (first->due > std::chrono::steady_clock::now()) {
                cv_.wait_until(lk, first->due);
                continue;
            }
            // Copied and erased before the lock is released, since an Add made meanwhile can move
            // the vector's elements. The lock must be free during the completion because a handler
            // may pend a new operation, which comes back into Add.
            Item item = *first;
            items_.erase(first);
            lk.unlock();
            // An operation completed or aborted in the meantime is not found by its id, and
            // CompleteById then returns false without calling a handler.
            if (auto open = item.open.lock()) CompleteById(open, item.id);
            lk.lock();
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Item> items_;
    std::thread thread_;
    bool stop_ = false;
};

Completer& TheCompleter() {
    static Completer completer;
    return completer;
}

void Schedule(const std::shared_ptr<OpenBlock>& open, std::uint64_t id, std::int32_t after_ms) {
    // A negative delay sets no timer: the operation stays pended until CompletePending or a close
    // takes it.
    if (after_ms >= 0) TheCompleter().Add(open, id, after_ms);
}

// ---- Copies between frames and packets

std::uint32_t Scatter(Packet* packet, const std::uint8_t* source, std::uint32_t n) {
    std::uint32_t done = 0;
    Buffer* b = nullptr;
    NdisQueryPacket(packet, nullptr, &b, nullptr);
    // The guard ends the walk after 4096 buffers, so a chain that links back to itself cannot loop
    // forever.
    for (std::uint32_t guard = 0; b && done < n && guard < 4096; ++guard) {
        void* address = nullptr;
        std::uint32_t length = 0;
        NdisQueryBuffer(b, &address, &length);
        // Fills each buffer in turn. With n = 100 and two buffers of 60 bytes the chunks are 60
        // and 40; with a single 60-byte buffer the loop ends and 60 is returned, so a short packet
        // truncates the copy.
        const std::uint32_t chunk = std::min(length, n - done);
        if (chunk && address) std::memcpy(address, source + done, chunk);
        done += chunk;
        NdisGetNextBuffer(b, &b);
    }
    return done;
}

// Flattens a packet's buffer chain into one contiguous frame, replacing what the vector held. It
// fails when the total is shorter than a header or above max_total, or when a non-empty buffer has
// no address.
bool Gather(Packet* packet, std::vector<std::uint8_t>& frame, std::uint32_t max_total) {
    std::uint32_t total = 0;
    Buffer* b = nullptr;
    NdisQueryPacket(packet, nullptr, &b, &total);
    if (total < detail::kHeaderSize || total > max_total) return false;
    frame.clear();
    frame.reserve(total);
    for (std::uint32_t guard = 0; b && guard < 4096; ++guard) {
        void* address = nullptr;
        std::uint32_t length = 0;
        NdisQueryBuffer(b, &address, &length);
        if (length && !address) return false;
        const auto* p = static_cast<const std::uint8_t*>(address);
        frame.insert(frame.end(), p, p + length);
        NdisGetNextBuffer(b, &b);
    }
    // The walked lengths must add up to the total the packet reported; a mismatch, including a
    // chain cut off by the guard, fails the send.
    return frame.size() == total;
}

// ---- Information requests

constexpr std::uint32_t kSupportedFilter = NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_MULTICAST |
                                           NDIS_PACKET_TYPE_ALL_MULTICAST | NDIS_PACKET_TYPE_BROADCAST |
                                           NDIS_PACKET_TYPE_PROMISCUOUS;
// The link speed is reported in units of 100 bit/s: 100000 times 100 is 10,000,000 bit/s.
constexpr std::uint32_t kLinkSpeed = 100000;  // 10 Mbit/s

// Answers a request from the open's own fields. NdisRequest calls it at once when the request does
// not pend and RunPended calls it at completion, so a pended filter change takes effect only when
// it completes.
Status Answer(OpenBlock* open, Request* request) {
    request->BytesDone = 0;
    request->BytesNeeded = 0;
    std::uint8_t value[8] = {};
    // Four bytes fits every answer except the two addresses, which set it to 6.
    std::uint32_t size = 4;
    auto put32 = [&](std::uint32_t v) { std::memcpy(value, &v, 4); };
    if (request->Type == RequestType::QueryInformation) {
        switch (request->Oid) {
        case OID_802_3_PERMANENT_ADDRESS:
        case OID_802_3_CURRENT_ADDRESS:
            std::memcpy(value, open->mac, 6);
            size = 6;
            break;
        case OID_GEN_MAXIMUM_FRAME_SIZE: put32(open->max_frame); break;
        case OID_GEN_MAXIMUM_TOTAL_SIZE: put32(open->max_frame + detail::kHeaderSize); break;
        case OID_QUENLO_LINK_MTU: put32(open->link_mtu); break;
        case OID_GEN_CURRENT_PACKET_FILTER: put32(open->filter.load()); break;
        case OID_GEN_CURRENT_LOOKAHEAD: put32(open->lookahead.load()); break;
        case OID_GEN_MAXIMUM_LOOKAHEAD: put32(kMaxLookahead); break;
        case OID_GEN_MEDIA_SUPPORTED:
        case OID_GEN_MEDIA_IN_USE: put32(static_cast<std::uint32_t>(Medium::Medium802_3)); break;
        case OID_GEN_LINK_SPEED: put32(kLinkSpeed); break;
        default: return NDIS_STATUS_NOT_SUPPORTED;
        }
        // Nothing is copied in part. An address query with a 4-byte buffer returns INVALID_LENGTH
        // with BytesNeeded 6 and BytesDone 0, so the caller can retry with enough room.
        if (!request->InformationBuffer || request->InformationBufferLength < size) {
            request->BytesNeeded = size;
            return NDIS_STATUS_INVALID_LENGTH;
        }
        std::memcpy(request->InformationBuffer, value, size);
        request->BytesDone = size;
        return NDIS_STATUS_SUCCESS;
    }
    if (request->Type != RequestType::SetInformation) return NDIS_STATUS_NOT_SUPPORTED;
    if (request->Oid != OID_GEN_CURRENT_PACKET_FILTER && request->Oid != OID_GEN_CURRENT_LOOKAHEAD)
        return NDIS_STATUS_NOT_SUPPORTED;
    if (!request->InformationBuffer || request->InformationBufferLength < 4) {
        request->BytesNeeded = 4;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    std::uint32_t v = 0;
    std::memcpy(&v, request->InformationBuffer, 4);
    if (request->Oid == OID_GEN_CURRENT_PACKET_FILTER) {
        // A single unsupported bit refuses the whole value, and the previous filter stays in
        // force.
        if (v & ~kSupportedFilter) return NDIS_STATUS_NOT_SUPPORTED;
        open->filter.store(v);
        open->miniport->FilterSet(v);
    } else {
        if (v > kMaxLookahead) return NDIS_STATUS_INVALID_DATA;
        open->lookahead.store(v);
    }
    request->BytesDone = 4;
    return NDIS_STATUS_SUCCESS;
}

// ---- Ending an open

// The binding is gone: no handler of the open is called from here on. The
// state changes in the same hold of the lock in which the operation that
// ends the open was taken, so that nothing else can end it a second time;
// the handle and the adapter are let go after the lock.
void CloseLocked(OpenBlock* open) {
    open->state = OpenState::Closed;
    open->cv.notify_all();
}

// Dropping the registry's reference makes the handle unknown to later calls. The caller's
// shared_ptr keeps the block alive through Unbind and any last handler call.
void Unregister(const std::shared_ptr<OpenBlock>& open) {
    {
        std::lock_guard<std::mutex> hold(Reg().m);
        Reg().opens.erase(open.get());
    }
    open->miniport->Unbind();
}

void Finish(const std::shared_ptr<OpenBlock>& open) {
    {
        std::lock_guard<std::mutex> hold(open->m);
        // Does nothing on an open that has already ended, so the adapter is unbound once.
        if (open->state == OpenState::Closed) return;
        CloseLocked(open.get());
    }
    Unregister(open);
}

// Runs one pended send, transfer or request to its end (counted as a handler call).
void RunPended(OpenBlock* open, PendingOp& op, Status status) {
    switch (op.kind) {
    case OpKind::Send: open->chars.SendCompleteHandler(open->context, op.packet, status); break;
    case OpKind::Transfer: {
        std::uint32_t n = 0;
        // Only a successful transfer touches the packet; a failed or aborted one reports 0 bytes.
        if (status == NDIS_STATUS_SUCCESS) {
            const auto avail = static_cast<std::uint32_t>(op.source.size());
            n = Scatter(op.packet, op.source.data(), std::min(avail, op.max_bytes));
        }
        open->chars.TransferDataCompleteHandler(open->context, op.packet, status, n);
        break;
    }
    case OpKind::Request: {
        Status answer = status == NDIS_STATUS_SUCCESS ? Answer(open, op.request) : status;
        open->chars.RequestCompleteHandler(open->context, op.request, answer);
        break;
    }
    default: break;
    }
}

// The closing part every close shares: indications stopped, pended sends,
// transfers and requests aborted (in that order: a request's completion is
// where a protocol may let its binding go), other threads' handlers waited out.
void Shutdown(const std::shared_ptr<OpenBlock>& open) {
    open->miniport->Stop();
    for (OpKind kind : {OpKind::Send, OpKind::Transfer, OpKind::Request}) {
        // Takes one operation per pass and searches afresh, because the lock is released around
        // the handler and the list may change meanwhile.
        for (;;) {
            PendingOp op;
            bool entered = false;
            {
                std::lock_guard<std::mutex> hold(open->m);
                auto it = std::find_if(open->pending.begin(), open->pending.end(),
                                       [&](const PendingOp& p) { return p.kind == kind; });
                if (it == open->pending.end()) break;
                op = std::move(*it);
                open->pending.erase(it);
                entered = EnterLocked(open.get(), true);
            }
            if (!entered) continue;  // the protocol let the binding go: it wants no more calls
            RunPended(open.get(), op, NDIS_STATUS_REQUEST_ABORTED);
            Leave(open.get());
        }
    }
    std::unique_lock<std::mutex> lk(open->m);
    // A close made inside a handler must not wait for itself. With two calls in progress, one of
    // them on this thread, it waits until the count falls to 1.
    open->cv.wait(lk, [&] { return open->callbacks <= Mine(open.get()); });
}

// Ends an open from whatever state it is in, for a protocol that is being deregistered. Each
// branch releases the lock before calling handlers or Unregister, and the loop looks at the state
// again after a wait.
void ForceClose(const std::shared_ptr<OpenBlock>& open) {
    std::unique_lock<std::mutex> lk(open->m);
    for (;;) {
        auto op_of = [&](OpKind kind) {
            return std::find_if(open->pending.begin(), open->pending.end(),
                                [&](const PendingOp& p) { return p.kind == kind; });
        };
        switch (open->state) {
        case OpenState::Closed: return;
        case OpenState::Opening: {
            auto it = op_of(OpKind::Open);
            // Erased so that its timer finds nothing later. It can be absent when NdisOpenAdapter
            // has not pended it yet; Pend then sees the Closed state and refuses it.
            if (it != open->pending.end()) open->pending.erase(it);
            CloseLocked(open.get());
            lk.unlock();
            Unregister(open);
            open->chars.OpenAdapterCompleteHandler(open->context, NDIS_STATUS_REQUEST_ABORTED, NDIS_STATUS_SUCCESS);
            return;
        }
        case OpenState::Open:
            open->state = OpenState::Closing;
            lk.unlock();
            // Reached with the lock released, as Shutdown takes it itself. The protocol did not
            // ask for this close, so no CloseAdapterCompleteHandler call follows.
            open->miniport->Counted(OpKind::Close);
            Shutdown(open);
            Finish(open);
            return;
        case OpenState::Closing: {
            auto it = op_of(OpKind::Close);
            if (it == open->pending.end()) {
                // Woken either when that thread pends its close, which the next pass takes over,
                // or when the state becomes Closed.
                open->cv.wait(lk);  // another thread is closing it
                continue;
            }
            open->pending.erase(it);
            // Read under the lock. A protocol that already closed the handle from inside a handler
            // was told of success there and gets no completion call.
            const bool tell = !open->handle_closed;
            CloseLocked(open.get());
            lk.unlock();
            Unregister(open);
            if (tell) open->chars.CloseAdapterCompleteHandler(open->context, NDIS_STATUS_SUCCESS);
            return;
        }
        }
    }
}

// Finishes one pended operation, found by id for the timer or as the oldest of its kind for
// CompletePending. False means that none was found or that the open's state leaves it to someone
// else.
bool CompleteOp(const std::shared_ptr<OpenBlock>& open, bool by_id, std::uint64_t id, OpKind kind,
                const Status* status, std::uint32_t max_bytes) {
    std::unique_lock<std::mutex> lk(open->m);
    auto it = std::find_if(open->pending.begin(), open->pending.end(), [&](const PendingOp& p) {
        return by_id ? p.id == id : p.kind == kind;
    });
    if (it == open->pending.end()) return false;
    // When a state check below returns false the entry stays in the list with its ids and pointers
    // intact. Only the transfer bytes have been moved out, and an abort does not use those.
    PendingOp op = std::move(*it);
    const Status st = status ? *status : op.final_status;
    op.max_bytes = std::min(op.max_bytes, max_bytes);
    switch (op.kind) {
    case OpKind::Open:
        if (open->state != OpenState::Opening) return false;
        open->pending.erase(it);
        if (st == NDIS_STATUS_SUCCESS) {
            open->state = OpenState::Open;
            open->cv.notify_all();
            // Counted before the lock is released, so a close started by another thread waits
            // until OpenAdapterCompleteHandler has returned.
            const bool entered = EnterLocked(open.get(), false);
            lk.unlock();
            open->miniport->Start();
            open->chars.OpenAdapterCompleteHandler(open->context, NDIS_STATUS_SUCCESS, NDIS_STATUS_SUCCESS);
            if (entered) Leave(open.get());
        } else {
            // A failed open never reaches Open: it is closed and unregistered first, and the
            // handler then hears the failure for a handle that is no longer known.
            CloseLocked(open.get());
            lk.unlock();
            Unregister(open);
            open->chars.OpenAdapterCompleteHandler(open->context, st, NDIS_STATUS_SUCCESS);
        }
        return true;
    case OpKind::Close: {
        if (open->state != OpenState::Closing) return false;
        open->pending.erase(it);
        const bool tell = !open->handle_closed;
        CloseLocked(open.get());
        lk.unlock();
        Unregister(open);
        if (tell) open->chars.CloseAdapterCompleteHandler(open->context, st);
        return true;
    }
    default:
        // Once the open is closing, its closer aborts these.
        if (!EnterLocked(open.get(), false)) return false;
        open->pending.erase(it);
        lk.unlock();
        RunPended(open.get(), op, st);
        Leave(open.get());
        return true;
    }
}

bool CompleteById(const std::shared_ptr<OpenBlock>& open, std::uint64_t id) {
    return CompleteOp(open, true, id, OpKind::Open, nullptr, UINT32_MAX);
}

// Pushes a pended operation; false when the open no longer takes it.
bool Pend(const std::shared_ptr<OpenBlock>& open, PendingOp op, std::int32_t after_ms, OpenState needed) {
    // The id is drawn before open->m is taken, so the registry lock is not nested inside it.
    const std::uint64_t id = op.id = NextId();
    {
        std::lock_guard<std::mutex> hold(open->m);
        // Checked in the same hold of the lock as the push. Either a close is seen here and the
        // operation is refused, or the operation is in the list when Shutdown empties it.
        if (open->state != needed) return false;
        open->pending.push_back(std::move(op));
        open->cv.notify_all();
    }
    // Scheduled only after the push: a timer that fired earlier would not find the id and would
    // leave the operation pended. The completion may run before the caller has even seen PENDING.
    Schedule(open, id, after_ms);
    return true;
}

Status StateRefusal(OpenState state) {
    return state == OpenState::Opening ? NDIS_STATUS_FAILURE : NDIS_STATUS_CLOSING;
}

bool NameOf(const String* s, std::string& out) {
    // Length counts bytes of 16-bit characters, so it must be even and 510 allows 255 characters.
    // A length of 10 is read as 5 characters.
    if (!s || !s->Buffer || s->Length == 0 || s->Length % 2 != 0 || s->Length > 510) return false;
    out.clear();
    for (std::uint32_t i = 0; i < s->Length / 2u; ++i) {
        const char16_t c = s->Buffer[i];
        // Accepts printable ASCII without the space, which makes the narrowing to char lossless.
        if (c < 0x21 || c > 0x7E) return false;
        out.push_back(static_cast<char>(c));
    }
    return true;
}

}  // namespace

// ---- Registration

void NdisRegisterProtocol(Status* status, ProtocolHandle* protocol, const ProtocolCharacteristics* c,
                          std::uint32_t characteristics_length) {
    *protocol = nullptr;
    if (!c || characteristics_length < sizeof(ProtocolCharacteristics)) {
        *status = NDIS_STATUS_BAD_CHARACTERISTICS;
        return;
    }
    if (c->MajorNdisVersion != 3 || c->MinorNdisVersion != 0) {
        *status = NDIS_STATUS_BAD_VERSION;
        return;
    }
    std::string name;
    // The handlers are called later without a null test, so all of them are required here. NameOf
    // comes last and fills name as a side effect.
    if (!c->OpenAdapterCompleteHandler || !c->CloseAdapterCompleteHandler || !c->SendCompleteHandler ||
        !c->TransferDataCompleteHandler || !c->ResetCompleteHandler || !c->RequestCompleteHandler ||
        !c->ReceiveHandler || !c->ReceiveCompleteHandler || !c->StatusHandler || !c->StatusCompleteHandler ||
        !NameOf(&c->Name, name)) {
        *status = NDIS_STATUS_BAD_CHARACTERISTICS;
        return;
    }
    // Held over both the search and the insertion, so two registrations of the same name cannot
    // both succeed.
    std::lock_guard<std::mutex> hold(Reg().m);
    for (ProtocolBlock* p : Reg().protocols)
        if (p->name == name) {
            *status = NDIS_STATUS_FAILURE;
            return;
        }
    auto* p = new ProtocolBlock{*c, name};
    p->chars.Name = {0, 0, nullptr};  // the caller's text is not kept
    Reg().protocols.push_back(p);
    *protocol = p;
    *status = NDIS_STATUS_SUCCESS;
}

void NdisDeregisterProtocol(Status* status, ProtocolHandle protocol) {
    std::vector<std::shared_ptr<OpenBlock>> opens;
    {
        std::lock_guard<std::mutex> hold(Reg().m);
        auto it = std::find(Reg().protocols.begin(), Reg().protocols.end(), protocol);
        if (!protocol || it == Reg().protocols.end() || protocol->deregistering) {
            *status = NDIS_STATUS_FAILURE;
            return;
        }
        protocol->deregistering = true;
        // The opens are copied out with their references because ForceClose takes the registry
        // lock itself through Unregister and erases from this map.
        for (auto& [key, open] : Reg().opens)
            if (open->protocol == protocol) opens.push_back(open);
    }
    for (auto& open : opens) ForceClose(open);
    {
        std::lock_guard<std::mutex> hold(Reg().m);
        // Searched again, since the list may have changed while the lock was free for the closes.
        Reg().protocols.erase(std::find(Reg().protocols.begin(), Reg().protocols.end(), protocol));
    }
    delete protocol;
    *status = NDIS_STATUS_SUCCESS;
}

// ---- Opening and closing

void NdisOpenAdapter(Status* status, Status* open_error_status, BindingHandle* binding,
                     std::uint32_t* selected_medium_index, const Medium* medium_array, std::uint32_t medium_array_size,
                     ProtocolHandle protocol, void* binding_context, const String* adapter_name,
                     std::uint32_t open_options, const void* addressing_information) {
    (void)open_options;
    (void)addressing_information;
    *binding = nullptr;
    if (open_error_status) *open_error_status = NDIS_STATUS_SUCCESS;
    {
        std::lock_guard<std::mutex> hold(Reg().m);
        if (!protocol || protocol->deregistering ||
            std::find(Reg().protocols.begin(), Reg().protocols.end(), protocol) == Reg().protocols.end()) {
            *status = NDIS_STATUS_FAILURE;
            return;
        }
    }
    std::uint32_t medium = UINT32_MAX;
    // Reports the index in the caller's own array, not a medium value: with Medium802_3 in third
    // place the index is 2. No more than 64 entries are examined.
    for (std::uint32_t i = 0; medium_array && i < medium_array_size && i < 64; ++i)
        if (medium_array[i] == Medium::Medium802_3) {
            medium = i;
            break;
        }
    if (medium == UINT32_MAX) {
        *status = NDIS_STATUS_UNSUPPORTED_MEDIA;
        return;
    }
    std::string name;
    if (!NameOf(adapter_name, name)) {
        *status = NDIS_STATUS_ADAPTER_NOT_FOUND;
        return;
    }
    const std::string prefix = kScriptPrefix;
    std::shared_ptr<detail::Miniport> miniport = name.compare(0, prefix.size(), prefix) == 0
                                                     ? detail::ClaimScripted(name.substr(prefix.size()), status)
                                                     : detail::OpenTap(name, status);
    if (!miniport) return;
    miniport->Counted(OpKind::Open);
    const Outcome outcome = miniport->Next(OpKind::Open);
    // Only an immediate refusal ends here. A failure that is to pend still builds the open, since
    // it is delivered through OpenAdapterCompleteHandler.
    if (!outcome.pend && outcome.status != NDIS_STATUS_SUCCESS) {
        miniport->Unbind();
        *status = outcome.status;
        return;
    }
    auto open = std::make_shared<OpenBlock>();
    open->protocol = protocol;
    open->chars = protocol->chars;
    open->context = binding_context;
    open->miniport = miniport;
    miniport->Mac(open->mac);
    open->max_frame = miniport->MaxFrameSize();
    open->link_mtu = miniport->LinkMtu();
    open->lookahead.store(std::min(miniport->Lookahead(), kMaxLookahead));
    open->state = outcome.pend ? OpenState::Opening : OpenState::Open;
    // Written before anything can complete the open.
    *binding = open.get();
    if (selected_medium_index) *selected_medium_index = medium;
    {
        std::lock_guard<std::mutex> hold(Reg().m);
        // Checked again with the insertion in one hold of the lock. A deregistration that began
        // since the first check either finds this open in the map or makes it fail here.
        if (protocol->deregistering) {
            *binding = nullptr;
            miniport->Unbind();
            *status = NDIS_STATUS_FAILURE;
            return;
        }
        Reg().opens[open.get()] = open;
    }
    miniport->Bind(open);
    if (!outcome.pend) {
        miniport->Start();
        *status = NDIS_STATUS_SUCCESS;
        return;
    }
    PendingOp op;
    op.kind = OpKind::Open;
    op.final_status = outcome.status;
    // The result can be ignored: Pend refuses only when a forced close has already ended the open,
    // and that close reports the abort to the completion handler, so PENDING holds either way.
    Pend(open, std::move(op), outcome.complete_after_ms, OpenState::Opening);
    *status = NDIS_STATUS_PENDING;
}

void NdisCloseAdapter(Status* status, BindingHandle binding) {
    std::shared_ptr<OpenBlock> open = Find(binding);
    if (!open) {
        *status = NDIS_STATUS_FAILURE;
        return;
    }
    const bool producer = open->miniport->OnProducerThread();
    {
        std::lock_guard<std::mutex> hold(open->m);
        // Another thread's second close does not match, because it has no handler call on its
        // stack, and is refused with CLOSING below.
        if (open->state == OpenState::Closing && Mine(open.get()) > 0) {
            // From inside one of its handlers while it closes: the closer finishes it.
            open->handle_closed = true;
            *status = NDIS_STATUS_SUCCESS;
            return;
        }
        if (open->state != OpenState::Open) {
            *status = StateRefusal(open->state);
            return;
        }
        if (producer) {  // it would have to wait for its own indication
            *status = NDIS_STATUS_FAILURE;
            return;
        }
        // From here no new operation is pended and no new indication enters, so the work Shutdown
        // has to wait for can only shrink.
        open->state = OpenState::Closing;
        open->cv.notify_all();
    }
    open->miniport->Counted(OpKind::Close);
    Shutdown(open);
    const Outcome outcome = open->miniport->Next(OpKind::Close);
    bool closed_inside;
    {
        std::lock_guard<std::mutex> hold(open->m);
        // Read only after Shutdown, whose abort calls are where the protocol may have closed the
        // handle.
        closed_inside = open->handle_closed;
    }
    // If the protocol let go inside a handler, the close ends now even when the outcome asks to
    // pend, as no completion call is to follow.
    if (!outcome.pend || closed_inside) {
        Finish(open);
        *status = closed_inside ? NDIS_STATUS_SUCCESS : outcome.status;
        return;
    }
    PendingOp op;
    op.kind = OpKind::Close;
    op.final_status = outcome.status;
    Pend(open, std::move(op), outcome.complete_after_ms, OpenState::Closing);
    *status = NDIS_STATUS_PENDING;
}

// ---- Requests, sends, transfers

void NdisRequest(Status* status, BindingHandle binding, Request* request) {
    std::shared_ptr<OpenBlock> open = Find(binding);
    if (!open || !request) {
        *status = NDIS_STATUS_FAILURE;
        return;
    }
    {
        std::lock_guard<std::mutex> hold(open->m);
        // A first check only, as the lock is released before the operation is carried out; Pend
        // checks the state again before it lists one.
        if (open->state != OpenState::Open) {
            *status = StateRefusal(open->state);
            return;
        }
    }
    open->miniport->Counted(OpKind::Request);
    const Outcome outcome = open->miniport->Next(OpKind::Request);
    if (!outcome.pend) {
        *status = outcome.status == NDIS_STATUS_SUCCESS ? Answer(open.get(), request) : outcome.status;
        return;
    }
    PendingOp op;
    op.kind = OpKind::Request;
    op.final_status = outcome.status;
    op.request = request;
    *status = Pend(open, std::move(op), outcome.complete_after_ms, OpenState::Open) ? NDIS_STATUS_PENDING
                                                                                     : NDIS_STATUS_CLOSING;
}

void NdisSend(Status* status, BindingHandle binding, Packet* packet) {
    std::shared_ptr<OpenBlock> open = Find(binding);
    if (!open || !packet) {
        *status = NDIS_STATUS_FAILURE;
        return;
    }
    {
        std::lock_guard<std::mutex> hold(open->m);
        if (open->state != OpenState::Open) {
            *status = StateRefusal(open->state);
            return;
        }
    }
    // One gathering buffer per sending thread: no allocation per frame.
    thread_local std::vector<std::uint8_t> frame;
    if (!Gather(packet, frame, open->max_frame + detail::kHeaderSize)) {
        *status = NDIS_STATUS_INVALID_PACKET;
        return;
    }
    open->miniport->Counted(OpKind::Send);
    const Outcome outcome = open->miniport->Next(OpKind::Send);
    if (!outcome.pend) {
        *status = outcome.status == NDIS_STATUS_SUCCESS
                      ? open->miniport->Transmit(frame.data(), static_cast<std::uint32_t>(frame.size()))
                      : outcome.status;
        return;
    }
    // The frame goes out now and only its completion is delayed, so completing the send needs just
    // the packet pointer and a status.
    open->miniport->Transmit(frame.data(), static_cast<std::uint32_t>(frame.size()));
    PendingOp op;
    op.kind = OpKind::Send;
    op.final_status = outcome.status;
    op.packet = packet;
    *status = Pend(open, std::move(op), outcome.complete_after_ms, OpenState::Open) ? NDIS_STATUS_PENDING
                                                                                     : NDIS_STATUS_CLOSING;
}

void NdisTransferData(Status* status, BindingHandle binding, void* receive_context, std::uint32_t offset,
                      std::uint32_t bytes, Packet* packet, std::uint32_t* bytes_transferred) {
    *bytes_transferred = 0;
    std::shared_ptr<OpenBlock> open = Find(binding);
    // The context is compared with the current indication before it is dereferenced, so one kept
    // from an earlier frame is normally refused.
    if (!open || !packet || !receive_context || open->current.load() != receive_context) {
        *status = NDIS_STATUS_FAILURE;  // only inside that frame's indication
        return;
    }
    const auto* ind = static_cast<const Indication*>(receive_context);
    // Noted before the outcome is known: asking for the rest counts as taking the frame even if
    // the transfer then fails.
    ind->transfer_asked = true;
    std::uint32_t avail = 0;
    // With 1000 bytes available, offset 900 and 200 requested, 100 are left to copy. An offset at
    // or past the end leaves 0, which is not an error.
    if (offset < ind->available) avail = std::min(bytes, ind->available - offset);
    open->miniport->Counted(OpKind::Transfer);
    const Outcome outcome = open->miniport->Next(OpKind::Transfer);
    if (!outcome.pend) {
        if (outcome.status != NDIS_STATUS_SUCCESS) {
            *status = outcome.status;
            return;
        }
        *bytes_transferred = Scatter(packet, ind->data + offset, std::min(avail, outcome.max_bytes));
        *status = NDIS_STATUS_SUCCESS;
        return;
    }
    PendingOp op;
    op.kind = OpKind::Transfer;
    op.final_status = outcome.status;
    op.max_bytes = outcome.max_bytes;
    op.packet = packet;
    // Copied because the frame's memory is only relied on during the indication, and a pended
    // transfer may complete after it.
    if (avail) op.source.assign(ind->data + offset, ind->data + offset + avail);
    *status = Pend(open, std::move(op), outcome.complete_after_ms, OpenState::Open) ? NDIS_STATUS_PENDING
                                                                                     : NDIS_STATUS_FAILURE;
}

void SetDefaultLookahead(std::uint32_t bytes) { g_default_lookahead.store(std::min(bytes, kMaxLookahead)); }

namespace detail {

std::uint32_t DefaultLookahead() { return g_default_lookahead.load(); }

// Decides by the filter bits for the destination's class. Broadcast is tested before multicast
// because its first byte also has the group bit set.
bool FrameAccepted(std::uint32_t filter, const std::uint8_t destination[6], const std::uint8_t own[6]) {
    if (filter & NDIS_PACKET_TYPE_PROMISCUOUS) return true;
    static const std::uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    if (std::memcmp(destination, kBroadcast, 6) == 0) return (filter & NDIS_PACKET_TYPE_BROADCAST) != 0;
    // The lowest bit of the first byte marks a group address. The MULTICAST bit alone lets none
    // through; ALL_MULTICAST is needed.
    if (destination[0] & 0x01) return (filter & NDIS_PACKET_TYPE_ALL_MULTICAST) != 0;
    return (filter & NDIS_PACKET_TYPE_DIRECTED) != 0 && std::memcmp(destination, own, 6) == 0;
}

namespace {

bool Deliver(OpenBlock* open, const std::uint8_t* header, std::uint32_t header_size, const std::uint8_t* data,
             std::uint32_t data_size, std::uint32_t lookahead, std::uint32_t packet_size, bool* taken = nullptr) {
    // Held across the handler, and not recursive, so nothing the handler calls may indicate on the
    // same open from this thread.
    std::lock_guard<std::mutex> one(open->indicate_lock);
    {
        std::lock_guard<std::mutex> hold(open->m);
        // Tested after waiting for the previous indication, so a close that began during the wait
        // stops this one.
        if (!EnterLocked(open, false)) return false;
    }
    const Indication ind{data, data_size};
    open->current.store(&ind);
    open->chars.ReceiveHandler(open->context, const_cast<Indication*>(&ind), header, header_size, data,
                               std::min(lookahead, data_size), packet_size);
    open->current.store(nullptr);
    Leave(open);
    // A frame longer than the look-ahead was taken only if its rest was asked for.
    if (taken) *taken = packet_size <= std::min(lookahead, data_size) || ind.transfer_asked;
    return true;
}

}  // namespace

bool IndicateFrame(OpenBlock* open, const std::uint8_t* frame, std::uint32_t length, const std::uint32_t* lookahead,
                   bool* taken) {
    if (taken) *taken = false;
    // Both limits include the header: the length must be at least kHeaderSize and at most
    // max_frame plus kHeaderSize.
    if (!open || !frame || length < kHeaderSize || length > open->max_frame + kHeaderSize) return false;
    if (!FrameAccepted(open->filter.load(), frame, open->mac)) return false;
    const std::uint32_t packet_size = length - kHeaderSize;
    // A caller's look-ahead overrides the open's own, and either is cut to the packet: 64 for a
    // 40-byte packet becomes 40.
    const std::uint32_t la = std::min(lookahead ? *lookahead : open->lookahead.load(), packet_size);
    return Deliver(open, frame, kHeaderSize, frame + kHeaderSize, packet_size, la, packet_size, taken);
}

bool IndicateRaw(OpenBlock* open, const std::uint8_t* header, std::uint32_t header_size, const std::uint8_t* data,
                 std::uint32_t data_size, std::uint32_t lookahead, std::uint32_t packet_size) {
    if (!open) return false;
    // Passes sizes through without the length and filter checks of IndicateFrame, so packet_size
    // may differ from data_size. The look-ahead is still cut to the data present.
    return Deliver(open, header, header_size, data, data_size, lookahead, packet_size);
}

void IndicateReceiveComplete(OpenBlock* open) {
    if (!open) return;
    // The DPC the protocol queues here runs on this thread once the locks
    // below are released: one hand-off fewer per burst than the DPC thread.
    nt::InterruptScope interrupt;
    // Declared after the interrupt scope, so it is released first and the queued DPC does not run
    // under it.
    std::lock_guard<std::mutex> one(open->indicate_lock);
    {
        std::lock_guard<std::mutex> hold(open->m);
        if (!EnterLocked(open, false)) return;
    }
    open->chars.ReceiveCompleteHandler(open->context);
    Leave(open);
}

void IndicateStatus(OpenBlock* open, Status status) {
    if (!open) return;
    std::lock_guard<std::mutex> one(open->indicate_lock);
    {
        std::lock_guard<std::mutex> hold(open->m);
        if (!EnterLocked(open, false)) return;
    }
    // Both handlers run in one counted call, so a close on another thread cannot fall between the
    // status and its completion.
    open->chars.StatusHandler(open->context, status, nullptr, 0);
    open->chars.StatusCompleteHandler(open->context);
    Leave(open);
}

// A null status keeps the one stored with the operation.
bool CompletePending(const std::shared_ptr<OpenBlock>& open, OpKind kind, const Status* status,
                     std::uint32_t max_bytes) {
    return open && CompleteOp(open, false, 0, kind, status, max_bytes);
}

// A count at one moment: it can be out of date as soon as the lock is released.
std::uint32_t PendingCount(OpenBlock* open, OpKind kind) {
    if (!open) return 0;
    std::lock_guard<std::mutex> hold(open->m);
    return static_cast<std::uint32_t>(
        std::count_if(open->pending.begin(), open->pending.end(), [&](const PendingOp& p) { return p.kind == kind; }));
}

std::uint32_t CurrentFilter(OpenBlock* open) { return open ? open->filter.load() : 0; }

}  // namespace detail
}  // namespace ndis
