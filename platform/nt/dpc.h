// Deferred procedure calls: a queued callback run on the system's DPC thread.
// Inserting a DPC that is already queued does nothing. A DPC queued by a
// thread inside its interrupt work (an InterruptScope) runs on that thread
// once it leaves that work, as a DPC runs on the processor that queued it; all
// DPCs run one at a time in the order they were queued.
#pragma once

namespace nt {

class Dpc {
public:
    using Routine = void (*)(Dpc* dpc, void* context, void* arg1, void* arg2);

    void Initialize(Routine routine, void* context);
    bool Insert(void* arg1 = nullptr, void* arg2 = nullptr);  // false: already queued
    bool Remove();                                            // false: was not queued

private:
    friend struct DpcQueue;
    Routine routine_ = nullptr;
    void* context_ = nullptr;
    void* arg1_ = nullptr;
    void* arg2_ = nullptr;
    bool queued_ = false;
    const void* held_by_ = nullptr;  // queued in this thread's interrupt work, which has not ended
    Dpc* next_ = nullptr;
};

// A thread's interrupt work (an adapter's indications): DPCs it queues inside
// the outermost scope run on it when that scope ends, after the locks taken
// within it are gone, instead of waking the DPC thread.
class InterruptScope {
public:
    InterruptScope();
    ~InterruptScope();
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;
};

// Waits until no DPC routine is running (used before freeing what a DPC touches).
void FlushDpcs();

}  // namespace nt
