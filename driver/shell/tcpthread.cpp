#include "driver/shell/tcpthread.h"

#include <cstdio>
#include <mutex>

#include "driver/services/vxd.h"
#include "driver/services/vxd_sem.h"
#include "platform/nt/dpc.h"
#include "platform/nt/sync.h"
#include "platform/nt/thread.h"

namespace TCPTHREAD {

std::atomic<std::int32_t> Thread_State{0};

namespace {

nt::Dpc TcpioDpc;
EventHandle TCPEvent = nullptr;
nt::SystemThread* TCPThreadHandle = nullptr;
void* ThreadContext = nullptr;

std::atomic<EnginePass> engine_pass{nullptr};
// The pass runs under this mutex so that a stop can wait out a pass in progress.
std::mutex pass_mutex;
std::atomic<bool> pass_stopped{false};

void TcpioDPC(nt::Dpc*, void*, void*, void*) { VXD_SETEVENT(TCPEvent); }

// Frames of a stream usually follow within microseconds: while the event
// comes densely the thread looks for it a little before it sleeps, so that
// it is not put to sleep and woken again for each of them.
bool WaitForWork(nt::Linger& linger) {
    linger.Waiting();
    if (linger.Spin([] { return VXD_WAITEVENTTIMEOUT(TCPEvent, 0); })) {
        linger.Woke(true);
        return true;
    }
    const bool woken = VXD_WAITEVENTTIMEOUT(TCPEvent, 10);
    linger.Woke(woken);
    return woken;
}

void TCPThread(void*) {
    // A stop asked for before the thread got going must not be overwritten.
    std::int32_t created = 0;
    Thread_State.compare_exchange_strong(created, 1);
    nt::Linger linger;
    do {
        DO_NETIO();
        WaitForWork(linger);
        VXD_SEM::SELECT_WAKEUP();
    } while (Thread_State.load() == 1);
    Thread_State.store(3);
}

}  // namespace

void InitTcpDpc() {
    TcpioDpc.Initialize(TcpioDPC, nullptr);
    VXD_HOOKS::TCP_CALLBACK.store([] { TcpioDpc.Insert(); });
}

void DoneTcpDpc() {
    TcpioDpc.Remove();
    nt::FlushDpcs();  // a routine already running must not outlive the event
}

bool InitEvents() {
    TCPEvent = VXD_CREATEEVENT();
    return TCPEvent != nullptr;
}

void DoneEvents() {
    VXD_DESTROYEVENT(TCPEvent);
    TCPEvent = nullptr;
}

bool StartThread() {
    Thread_State.store(0);
    pass_stopped.store(false);
    TCPThreadHandle = nt::CreateSystemThread(TCPThread, ThreadContext);
    return TCPThreadHandle != nullptr;
}

bool StopThread() {
    if (!TCPThreadHandle) return true;
    Thread_State.store(2);
    int steps = 0;
    do {
        nt::DelayExecution(10);
        ++steps;
    } while (Thread_State.load() == 2 && steps < 10000);
    if (Thread_State.load() == 2) {
        fprintf(stderr, "zelk_nt: the protocol thread did not stop within 100 seconds\n");
        return false;
    }
    nt::JoinSystemThread(TCPThreadHandle);
    TCPThreadHandle = nullptr;
    return true;
}

void SET_ENGINE_PASS(EnginePass pass) { engine_pass.store(pass); }

void RUN_ENGINE_PASS() {
    if (pass_stopped.load()) return;
    std::lock_guard<std::mutex> g(pass_mutex);
    if (pass_stopped.load()) return;
    if (EnginePass pass = engine_pass.load()) pass();
}

bool TRY_ENGINE_PASS() {
    if (pass_stopped.load()) return false;
    std::unique_lock<std::mutex> g(pass_mutex, std::try_to_lock);
    if (!g.owns_lock() || pass_stopped.load()) return false;
    if (EnginePass pass = engine_pass.load()) pass();
    return true;
}

void STOP_ENGINE_PASS() {
    pass_stopped.store(true);
    std::lock_guard<std::mutex> g(pass_mutex);  // waits for a pass in progress
}

void DO_NETIO() {
    // The NDIS timer is signalled every cycle, also while the modules stop:
    // pending adapter closes wait on it.
    VXD_HOOKS::RUN(VXD_HOOKS::NDIS_TIMER_SIGNAL);
    // Outside the pass and its locks: adapters issue the NDIS requests here
    // that multicast calls under those locks could only record.
    VXD_HOOKS::RUN(VXD_HOOKS::NDIS_DEFERRED_WORK);
    RUN_ENGINE_PASS();
}

}  // namespace TCPTHREAD
