// The named mutex and window messages of the Win32 layer, within a process
// and between a parent and a forked child, on a root folder of the test's own.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "platform/win32/messages.h"
#include "platform/win32/namedmutex.h"

namespace {

using namespace std::chrono_literals;

class Win32Layer : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/quenlo-win32-XXXXXX";
        root_ = mkdtemp(tmpl);
        setenv("QUENLO_ROOT", root_.c_str(), 1);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    // Runs body in a forked child; its exit code.
    template <typename Body>
    static int InChild(Body body) {
        const pid_t pid = fork();
        if (pid == 0) _exit(body());
        int status = 0;
        for (int i = 0; i < 2000 && waitpid(pid, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(5ms);
        if (waitpid(pid, &status, WNOHANG) == 0 && !WIFEXITED(status)) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string root_;
};

TEST_F(Win32Layer, NamedMutexExistsWhileAHandleIsHeld) {
    win32::HANDLE first = win32::CreateMutex("quenlo_test_mutex");
    ASSERT_NE(first, win32::kInvalidHandle);
    EXPECT_EQ(win32::GetLastError(), win32::ERROR_SUCCESS);
    // Another process finds it existing; its handle keeps it so after ours goes.
    EXPECT_EQ(InChild([] {
                  win32::HANDLE h = win32::CreateMutex("quenlo_test_mutex");
                  return h != win32::kInvalidHandle && win32::GetLastError() == win32::ERROR_ALREADY_EXISTS ? 0 : 1;
              }),
              0);
    win32::HANDLE second = win32::CreateMutex("quenlo_test_mutex");
    EXPECT_EQ(win32::GetLastError(), win32::ERROR_ALREADY_EXISTS);
    win32::CloseHandle(first);
    EXPECT_EQ(InChild([] {
                  win32::CreateMutex("quenlo_test_mutex");
                  return win32::GetLastError() == win32::ERROR_ALREADY_EXISTS ? 0 : 1;
              }),
              0);
    win32::CloseHandle(second);
    win32::HANDLE again = win32::CreateMutex("quenlo_test_mutex");
    EXPECT_EQ(win32::GetLastError(), win32::ERROR_SUCCESS) << "gone with its last handle";
    win32::CloseHandle(again);
    EXPECT_EQ(win32::CreateMutex("../escape"), win32::kInvalidHandle);
    EXPECT_EQ(win32::GetLastError(), win32::ERROR_INVALID_NAME);
    EXPECT_EQ(std::filesystem::status(root_ + "/BaseNamedObjects").permissions() & std::filesystem::perms::others_all,
              std::filesystem::perms::none);
}

TEST_F(Win32Layer, MessagesWithinAndAcrossProcesses) {
    // The child is forked before this process has threads of its own (the
    // message socket's receiver); it learns our window through a pipe.
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const pid_t child = fork();
    if (child == 0) {
        win32::HWND a = 0;
        if (read(pipe_fds[0], &a, sizeof a) != static_cast<ssize_t>(sizeof a)) _exit(5);
        const win32::HWND mine = win32::CreateWindowHandle();
        if (!mine || mine == a) _exit(1);
        if (!win32::PostMessage(a, 0x403, mine, 0xDEADBEEF)) _exit(2);
        if (!win32::WaitMessage(20s)) _exit(3);
        win32::MSG got{};
        _exit(win32::PeekMessage(&got, mine) && got.message == 0x404 && got.lParam == 7 ? 0 : 4);
    }
    const win32::HWND a = win32::CreateWindowHandle(), b = win32::CreateWindowHandle();
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_NE(a, b);
    EXPECT_LE(a, 0xFFFFu) << "the stack keeps 16 bits of a handle";
    EXPECT_TRUE(win32::PostMessage(b, 0x401, 1, 2));
    EXPECT_TRUE(win32::PostMessage(a, 0x402, 3, 4));
    win32::MSG m{};
    // A filter takes the window's message past another's.
    ASSERT_TRUE(win32::PeekMessage(&m, a));
    EXPECT_EQ(m.message, 0x402u);
    ASSERT_TRUE(win32::GetMessage(&m));
    EXPECT_EQ(m.hwnd, b);
    EXPECT_EQ(m.lParam, 2u);
    EXPECT_FALSE(win32::PeekMessage(&m));
    EXPECT_FALSE(win32::PostMessage(0xFFFF, 1, 0, 0)) << "nobody's window";

    // The child posts to our window through our message socket, and we to its.
    ASSERT_EQ(write(pipe_fds[1], &a, sizeof a), static_cast<ssize_t>(sizeof a));
    ASSERT_TRUE(win32::WaitMessage(20s));
    ASSERT_TRUE(win32::PeekMessage(&m, a));
    EXPECT_EQ(m.message, 0x403u);
    EXPECT_EQ(m.lParam, 0xDEADBEEFu);
    EXPECT_TRUE(win32::PostMessage(m.wParam, 0x404, 0, 7));
    int status = -1;
    for (int i = 0; i < 2000 && waitpid(child, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(5ms);
    if (!WIFEXITED(status)) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    win32::DestroyWindowHandle(a);
    EXPECT_FALSE(win32::PostMessage(a, 1, 0, 0)) << "a destroyed window";
    win32::DestroyWindowHandle(b);

    // A sink takes the process's messages instead of the queue.
    const win32::HWND c = win32::CreateWindowHandle();
    int seen = 0;
    win32::SetMessageSink([&](const win32::MSG& msg) { seen += msg.hwnd == c; });
    win32::PostMessage(c, 0x405, 0, 0);
    win32::SetMessageSink({});
    EXPECT_EQ(seen, 1);
    EXPECT_FALSE(win32::PeekMessage(&m));
    win32::DestroyWindowHandle(c);
}

}  // namespace
