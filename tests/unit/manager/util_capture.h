// What the diagnostic jobs report, caught for tests: the lines written to
// UtilOutput, the status texts and the done messages, with waits for a state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "client/common/textfile.h"
#include "manager/tcputils.h"

namespace quenlo_test {

// Redirects the process-wide UtilOutput and window hooks into one object for as long as it lives.
// Written text, status texts and done messages arrive from job threads, are stored under one
// mutex, and wake the waits through one condition variable; the readers return copies. Because the
// redirected targets are shared, captures must not overlap, and a job's thread must be finished
// before its capture is destroyed.
class UtilCapture {
public:
    UtilCapture() {
        TextFiles::TextFile& f = tcputils::UtilOutput;
        f.Close();
        f.open_func = nullptr;
        f.inout_func = &Take;
        f.flush_func = &Take;
        f.close_func = nullptr;
        f.user_data = this;
        // Opened last, so that Take and the pointer to this object are in place before anything is
        // written.
        f.Rewrite();
        tcputils::SetWindowHooks({[this](tcputils::HWND w, tcputils::UINT m) {
                                      std::lock_guard<std::mutex> hold(lock_);
                                      done_.push_back({w, m});
                                      changed_.notify_all();
                                  },
                                  nullptr});
    }
    ~UtilCapture() {
        tcputils::SetWindowHooks({});
        // Closed while Take can still reach this object, so text left in the buffer has somewhere
        // to go. The functions are cleared afterwards, so that later output cannot call into a
        // destroyed capture.
        tcputils::UtilOutput.Close();
        tcputils::UtilOutput.inout_func = nullptr;
        tcputils::UtilOutput.flush_func = nullptr;
    }
    // A copy would not receive anything, since the hooks and user_data point at the original.
    UtilCapture(const UtilCapture&) = delete;
    UtilCapture& operator=(const UtilCapture&) = delete;

    // The status procedure to put into a record.
    tcputils::StatusProcType Status() {
        // The procedure holds a pointer to this capture, so a record must not call it after the
        // capture is gone.
        return [this](const ShortString& text) {
            std::lock_guard<std::mutex> hold(lock_);
            status_.push_back(text.str());
            changed_.notify_all();
        };
    }

    std::string Text() const {
        std::lock_guard<std::mutex> hold(lock_);
        return text_;
    }
    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        std::string t = Text();
        std::size_t at = 0;
        // "a\n\nb" gives "a", "" and "b". A final newline adds no empty line, and an unfinished
        // last line is kept by the check after the loop.
        for (std::size_t nl; (nl = t.find('\n', at)) != std::string::npos; at = nl + 1)
            lines.push_back(t.substr(at, nl - at));
        if (at < t.size()) lines.push_back(t.substr(at));
        return lines;
    }
    std::vector<std::string> StatusTexts() const {
        std::lock_guard<std::mutex> hold(lock_);
        return status_;
    }
    struct Done {
        tcputils::HWND window;
        tcputils::UINT message;
    };
    std::vector<Done> DoneMessages() const {
        std::lock_guard<std::mutex> hold(lock_);
        return done_;
    }

    // Waits until the output holds `text`, or a status text does.
    bool WaitForText(const std::string& text, std::chrono::milliseconds limit) const {
        return WaitUntil([&] { return text_.find(text) != std::string::npos; }, limit);
    }
    bool WaitForStatus(const std::string& text, std::chrono::milliseconds limit) const {
        return WaitUntil(
            [&] {
                for (const std::string& s : status_)
                    if (s.find(text) != std::string::npos) return true;
                return false;
            },
            limit);
    }
    bool WaitForStatusCount(const std::string& text, std::size_t count, std::chrono::milliseconds limit) const {
        return WaitUntil(
            [&] {
                std::size_t n = 0;
                // A status text counts once, however often it contains the searched text.
                for (const std::string& s : status_) n += s.find(text) != std::string::npos;
                return n >= count;
            },
            limit);
    }
    // In the output or in a status text.
    bool WaitForAny(const std::string& text, std::chrono::milliseconds limit) const {
        return WaitUntil(
            [&] {
                if (text_.find(text) != std::string::npos) return true;
                for (const std::string& s : status_)
                    if (s.find(text) != std::string::npos) return true;
                return false;
            },
            limit);
    }
    bool WaitForDone(std::size_t count, std::chrono::milliseconds limit) const {
        // Extra messages also end the wait, so a test that needs an exact number must check the
        // count afterwards.
        return WaitUntil([&] { return done_.size() >= count; }, limit);
    }

private:
    template <typename P>
    bool WaitUntil(P pred, std::chrono::milliseconds limit) const {
        std::unique_lock<std::mutex> hold(lock_);
        // The predicate runs with lock_ held, so it must read the members directly: calling Text()
        // or another locking reader there would lock the same mutex twice. The result is false if
        // the limit passes with the predicate still unmet.
        return changed_.wait_for(hold, limit, pred);
    }

    static int Take(TextFiles::TextFile& f) {
        auto* self = static_cast<UtilCapture*>(f.user_data);
        {
            std::lock_guard<std::mutex> hold(self->lock_);
            self->text_.append(f.buffer, f.buf_pos);
            self->changed_.notify_all();
        }
        // Marks the buffer as empty; without this the same characters would be appended again on
        // the next call.
        f.buf_pos = 0;
        return 0;
    }

    // Mutable because the const readers and waits have to lock it.
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::string text_;
    std::vector<std::string> status_;
    std::vector<Done> done_;
};

}  // namespace quenlo_test
