// The protocol thread, its DPC wake-up and the select wake-up.
#pragma once

#include <atomic>
#include <cstdint>

#include "driver/services/vxd_hooks.h"  // VXD_TCPCALLBACK, which this thread serves

namespace nt {
class Dpc;
}

namespace TCPTHREAD {

// 0 created, 1 running, 2 stop requested, 3 stopped
extern std::atomic<std::int32_t> Thread_State;

void InitTcpDpc();
void DoneTcpDpc();
// Creates the wake-up event and the select broadcast; false when they cannot be made.
bool InitEvents();
void DoneEvents();
// Starts the protocol thread; false when it cannot be created.
bool StartThread();
// Asks the thread to stop and waits for it (10-ms steps, at most 10000); false
// when it was still running at the end.
bool StopThread();

// One cycle's work: the NDIS timer's signal, the adapters' deferred work and the engine pass.
void DO_NETIO();
// The engine pass that DO_NETIO and request 1001 run (set by the modules that own it).
using EnginePass = void (*)();
void SET_ENGINE_PASS(EnginePass pass);
// One engine pass, unless the modules are stopping; request 1001 runs it too.
void RUN_ENGINE_PASS();
// Request 1001's pass: skipped, without waiting, while another pass runs
// (that one does the same work). False when it was skipped.
bool TRY_ENGINE_PASS();
// Keeps the pass away from here on, after waiting for one in progress.
void STOP_ENGINE_PASS();

}  // namespace TCPTHREAD
