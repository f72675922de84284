// The NDIS adapter interface: an Ethernet adapter reached through the NDIS
// protocol binding, as an interface of the stack (kind 1), and the wait for
// pending NDIS operations.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "driver/net/ndis_bind.h"
#include "driver/net/net_pkt.h"
#include "driver/services/vxd_sem.h"

class VxDDriver : public Driver {
public:
    NdisHandle binding = nullptr;  // nil until an attach has opened the adapter
    // Packet-filter mode: 0 directed and broadcast, 1 with all multicast, 2 promiscuous.
    std::uint8_t mode = 0;
    std::int32_t multicast_users = 0;

    VxDDriver(std::int32_t kind, const ShortString& name, std::int32_t buffer_count, std::uint16_t mtu);
    ~VxDDriver() override;

    void DONE() override;
    bool ATTACH() override;
    bool SEND_RAW(PACKET*& packet) override;
    bool RECV_RAW(PACKET*& packet, PACKET_POOL& target) override;
    // Multicast membership only records the mode it calls for: the callers
    // may hold the socket lock or IP_LOCK, under which no NDIS request may be
    // issued. The protocol thread applies it (VXD_NET::DEFERRED_WORK).
    void ADD_MULTICAST(const std::uint8_t mac_address[6]) override;
    void DEL_MULTICAST(const std::uint8_t mac_address[6]) override;

    // Sets the mode and its filter at once, waiting for a pending request;
    // for callers that hold no lock of the stack.
    void SET_MODE(std::uint8_t new_mode);
    bool PACKETSETFILTER(std::uint32_t filter);
    bool PACKETREQUEST(std::uint32_t oid, std::uint8_t* buffer, std::uint32_t& length, bool set);

    // The filter NDIS last accepted from this interface (0: none yet).
    std::uint32_t CURRENT_FILTER() const { return filter_set.load(); }
    // Protocol thread: hands the recorded mode's filter to NDIS without
    // waiting; a request that pends is settled in a later cycle.
    void APPLY_FILTER();

private:
    // The one information request an adapter may have in flight: its record
    // stays allocated until NDIS has completed the request, however long
    // after its wait that is.
    struct InFlight {
        NdisRequestRecord* record = nullptr;
        std::uint32_t size = 0;
        std::uint32_t filter = 0;  // the filter it sets; 0 for other requests
    };

    // Frees a request that has completed meanwhile; true when none is left in flight.
    bool SETTLE_REQUEST();
    void RELEASE_NDIS();
    void CARRY_LINK_MTU();

    std::mutex state_lock;    // mode and multicast users, for ADD/DEL_MULTICAST against the protocol thread
    std::mutex request_lock;  // one request at a time, issued and awaited under it
    InFlight in_flight;
    std::uint32_t filter_tried = 0;  // the last filter handed to NDIS, whatever became of it
    std::atomic<std::uint32_t> filter_set{0};
    bool adapter_lost = false;  // the pass only
};

// The wait for a pending open, close or request of an adapter: up to 5000 ms,
// ended early by the operation's completion. Returns the final status, still
// 0x103 after a time-out.
std::uint32_t VXD_WAITCOMPLETE(NdisHandle block);

namespace VXD_NET {

extern std::int32_t n_attached;
extern std::uint8_t NDIS_PRESENT;
extern VXD_SEM::TIMER_OBJECT NDIS_TIMER;
constexpr std::int32_t WAIT_LIMIT_MS = 5000;

// Module start and stop (second among the driver's starts, fifth among the stops).
// False when NDIS_TIMER's event cannot be made (STOP undoes what was done).
bool START();
void STOP();

// What the protocol thread does every cycle outside the engine pass and its
// locks: hands recorded filter changes to NDIS, frees request records whose
// late completion has come, and closes adapters that an interface had to
// leave behind while a request on them was still pending.
void DEFERRED_WORK();
// Every cycle's signal of NDIS_TIMER; completions of pending operations signal it too.
void SIGNAL_TIMER();

// Adapters whose interface went while a request on them was still pending.
std::int32_t LEFT_BEHIND();

}  // namespace VXD_NET
