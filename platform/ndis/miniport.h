// Inside the NDIS layer: what an adapter kind (TAP device, scripted adapter)
// provides to the open that binds it, and what the core offers back to it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/ndis/ndis.h"

namespace ndis::detail {

// The pool tag of the layer's memory: "Ndis".
constexpr std::uint32_t kNdisTag = 0x7369644E;
constexpr std::uint32_t kHeaderSize = 14;
constexpr std::uint32_t kMinFrame = 60;

// The core never holds a lock of its own while it calls these.
class Miniport {
public:
    virtual ~Miniport() = default;
    virtual void Mac(std::uint8_t mac[6]) const = 0;
    virtual std::uint32_t MaxFrameSize() const = 0;  // behind the header
    // The link's own MTU; the adapter carries MaxFrameSize of it.
    virtual std::uint32_t LinkMtu() const { return MaxFrameSize(); }
    virtual std::uint32_t Lookahead() const = 0;     // initial current look-ahead
    // What to do with the next operation of a kind.
    virtual Outcome Next(OpKind kind) {
        (void)kind;
        return Outcome::Now();
    }
    // The operation reached the adapter (for the scripted adapter's counts).
    virtual void Counted(OpKind kind) { (void)kind; }
    // The open that binds the adapter, before anything can complete it.
    virtual void Bind(const std::shared_ptr<OpenBlock>& open) = 0;
    // The open is established; indications may begin.
    virtual void Start() = 0;
    // No indication is in progress or begins once this returns.
    virtual void Stop() = 0;
    // True on the thread that makes this adapter's indications.
    virtual bool OnProducerThread() const { return false; }
    // The open has ended (after Stop, or without Start for a failed open).
    virtual void Unbind() = 0;
    virtual Status Transmit(const std::uint8_t* frame, std::uint32_t length) = 0;
    virtual void FilterSet(std::uint32_t filter) { (void)filter; }
};

// The adapter kinds, opened by name; nullptr with *status when they cannot be.
std::shared_ptr<Miniport> OpenTap(const std::string& name, Status* status);
std::shared_ptr<Miniport> ClaimScripted(const std::string& name, Status* status);

// The look-ahead TAP adapters start with (SetDefaultLookahead).
std::uint32_t DefaultLookahead();

// True when the filter lets a frame for `destination` through to an adapter
// whose address is `own`.
bool FrameAccepted(std::uint32_t filter, const std::uint8_t destination[6], const std::uint8_t own[6]);

// Core services for the adapter kinds. Indications of one open must not be
// made concurrently (the core serialises them anyway).
// A whole frame through the filter; `lookahead` nil for the open's current one.
// *taken (when given): the frame passed the filter and the protocol did not
// leave it; a frame longer than the look-ahead counts as taken only when the
// protocol asked for its rest with a transfer.
bool IndicateFrame(OpenBlock* open, const std::uint8_t* frame, std::uint32_t length, const std::uint32_t* lookahead,
                   bool* taken = nullptr);
bool IndicateRaw(OpenBlock* open, const std::uint8_t* header, std::uint32_t header_size, const std::uint8_t* data,
                 std::uint32_t data_size, std::uint32_t lookahead, std::uint32_t packet_size);
void IndicateReceiveComplete(OpenBlock* open);
void IndicateStatus(OpenBlock* open, Status status);
// Completes the oldest pended operation of a kind; status nil for the scripted one.
bool CompletePending(const std::shared_ptr<OpenBlock>& open, OpKind kind, const Status* status,
                     std::uint32_t max_bytes);
std::uint32_t PendingCount(OpenBlock* open, OpKind kind);
std::uint32_t CurrentFilter(OpenBlock* open);

}  // namespace ndis::detail
