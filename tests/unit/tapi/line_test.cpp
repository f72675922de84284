// The TAPI line layer against a scripted modem on a pty pair: dialling
// with AT commands and its results, an empty number, a direct line, the
// handed-out port, hang-up, callbacks of an earlier call, and the device
// configuration blob.
#include "platform/tapi/line.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/tapi/devices.h"
#include "platform/tapi/modem.h"
#include "platform/win32/comm.h"
#include "tests/peer/scripted_modem.h"
#include "tests/unit/win32/pty_pair.h"

namespace tapi {
namespace {

using quenlo_test::ModemScript;
using quenlo_test::PtyPair;
using quenlo_test::ScriptedModem;

// One callback as it arrived. For LINE_CALLSTATE the tests read device as the call handle, p1 as
// the state and p2 as the disconnect mode; for LINE_REPLY, p1 is the request id and p2 its result.
struct Delivered {
    uint32_t device, message;
    uintptr_t p1, p2;
};

// What one line object was told; the callback finds it through the
// callback instance, as the dialer's line object does.
struct Recorder {
    std::vector<Delivered> got;
    // Compares only message and p1. Nothing clears got, so a match stays true once seen; the
    // device and p2 need a separate check.
    bool Has(uint32_t message, uintptr_t p1) const {
        for (auto& d : got)
            if (d.message == message && d.p1 == p1) return true;
        return false;
    }
    // Keeps arrival order and repeats, so comparing with an exact list also catches an extra,
    // missing or misplaced state.
    std::vector<uintptr_t> States() const {
        std::vector<uintptr_t> s;
        for (auto& d : got)
            if (d.message == LINE_CALLSTATE) s.push_back(d.p1);
        return s;
    }
};

// The instance is the Recorder address that Open gave to lineOpen, so the Recorder has to outlive
// every pump that may still deliver to it. The vector has no lock: this relies on callbacks
// running inside PumpLineMessages on the test's own thread.
void Callback(uint32_t device, uint32_t message, uintptr_t instance, uintptr_t p1, uintptr_t p2, uintptr_t) {
    reinterpret_cast<Recorder*>(instance)->got.push_back({device, message, p1, p2});
}

class LineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, but TearDown still runs.
        ASSERT_TRUE(modem_pty_.ok() && direct_pty_.ok());
        // The process id keeps test processes running at the same time out of each other's
        // directory.
        home_ = std::filesystem::temp_directory_path() / ("quenlo-tapi-test-" + std::to_string(getpid()));
        std::filesystem::create_directories(home_);
        setenv("QUENLO_HOME", home_.c_str(), 1);
        // The position in this list is the device id the tests use: 0 is the Hayes modem, 1 the
        // direct line.
        SetLineDevices({{"Test modem", modem_pty_.path(), Provider::kHayes},
                        {"Test direct line", direct_pty_.path(), Provider::kDirect}});
        uint32_t n = 0;
        ASSERT_EQ(lineInitialize(&app_, 0, Callback, "QuenloDialler", &n), 0);
        ASSERT_EQ(n, 2u);
    }
    // The device list, the dialog hook and the environment variable outlive the fixture object, so
    // each is reset here or it would leak into the next test. The error_code overload keeps a
    // failed directory removal from throwing.
    void TearDown() override {
        lineShutdown(app_);
        ClearLineDevices();
        SetConfigDialog(nullptr);
        std::error_code ec;
        std::filesystem::remove_all(home_, ec);
        unsetenv("QUENLO_HOME");
    }
    // EXPECT is used because gtest's ASSERT macros return void and cannot stand in a function with
    // a result. After a failed open the test therefore goes on with whatever handle is in line, 0
    // if none was written.
    HLINE Open(uint32_t device, Recorder& r) {
        HLINE line = 0;
        EXPECT_EQ(lineOpen(app_, device, &line, 0x00010004, 0, reinterpret_cast<uintptr_t>(&r),
                           LINECALLPRIVILEGE_NONE, 0, nullptr),
                  0);
        return line;
    }
    // The empty braces zero every field not set below.
    static LINECALLPARAMS Params() {
        LINECALLPARAMS p{};
        p.dwTotalSize = sizeof p;
        p.dwBearerMode = LINEBEARERMODE_VOICE;
        p.dwMediaMode = LINEMEDIAMODE_DATAMODEM;
        p.dwCallParamFlags = LINECALLPARAMFLAGS_IDLE;
        p.dwAddressMode = LINEADDRESSMODE_ADDRESSID;
        return p;
    }
    // Pumps on this (the initialising) thread until pred holds (bounded).
    template <class Pred>
    bool PumpUntil(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        // Each pass pumps first and tests pred afterwards, so pred sees the messages just
        // delivered and can read a Recorder without a lock. At the deadline the result is false,
        // with no last look at pred. The steady clock keeps a change of the system time from
        // stretching or cutting the wait.
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            PumpLineMessages();
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    // Asks for the port behind a connected call and returns 0 when lineGetID refuses. The caller
    // owns the handle and closes it with CloseHandle.
    win32::HANDLE CommHandle(HLINE line, HCALL call) {
        // 24 bytes of VARSTRING header plus 1024 for the data behind it; the total, 1048, goes
        // into dwTotalSize so that the callee knows its room.
        std::vector<uint8_t> block(24 + 1024, 0);
        auto* vs = reinterpret_cast<VARSTRING*>(block.data());
        vs->dwTotalSize = uint32_t(block.size());
        if (lineGetID(line, 0, call, LINECALLSELECT_CALL, vs, "comm/datamodem") != 0) return 0;
        win32::HANDLE h;
        // The handle is the first four bytes of the data. Copying them avoids any demand on the
        // alignment of dwStringOffset.
        std::memcpy(&h, block.data() + vs->dwStringOffset, 4);
        return h;
    }

    // gtest builds a new fixture for each test, so every test gets fresh pty pairs. A
    // ScriptedModem local to a test body is gone before TearDown and before these pairs close.
    PtyPair modem_pty_, direct_pty_;
    std::filesystem::path home_;
    HLINEAPP app_ = 0;
};

TEST_F(LineTest, DialConnectsHandsOutThePortAndHangsUp) {
    ScriptedModem modem(modem_pty_.master(), ModemScript{});
    Recorder r;
    HLINE line = Open(0, r);
    HCALL call = 0;
    LINECALLPARAMS p = Params();
    int32_t req = lineMakeCall(line, &call, "5551234", 0, &p);
    // A positive result is only a request id: the call goes on in the background and its outcome
    // comes later as a LINE_REPLY carrying that id.
    ASSERT_GT(req, 0);
    ASSERT_TRUE(PumpUntil([&] { return r.Has(LINE_CALLSTATE, LINECALLSTATE_CONNECTED); }));
    EXPECT_TRUE(r.Has(LINE_REPLY, uintptr_t(req)));
    EXPECT_EQ(r.States(), (std::vector<uintptr_t>{LINECALLSTATE_DIALTONE, LINECALLSTATE_DIALING,
                                                   LINECALLSTATE_CONNECTED}));
    auto cmds = modem.Commands();
    // Fatal, because the two lines after it index the vector.
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[0], "ATZ");
    EXPECT_EQ(cmds[1], "ATDT5551234");

    win32::HANDLE port = CommHandle(line, call);
    ASSERT_NE(port, 0u);
    win32::COMMTIMEOUTS t;
    t.ReadIntervalTimeout = win32::MAXDWORD;
    ASSERT_TRUE(win32::SetCommTimeouts(port, &t));
    win32::OVERLAPPED ov;
    ov.hEvent = win32::CreateEvent(true, false);
    uint32_t n = 0;
    // The bytes are not plain text, so the check below also shows that the port passes control and
    // high-bit values unchanged. None is zero, so comparing with the literal covers all three.
    ASSERT_TRUE(win32::WriteFile(port, "\x7e\xff\x03", 3, &n, &ov));
    ASSERT_TRUE(modem.WaitFor([](ScriptedModem& m) { return m.data_locked() >= 3; }));
    EXPECT_EQ(modem.Data(), "\x7e\xff\x03");

    // The application's hang-up: drop, deallocate, close its handle.
    int32_t drop = lineDrop(call, nullptr, 0);
    ASSERT_GT(drop, 0);
    ASSERT_TRUE(modem.WaitFor([](ScriptedModem& m) { return m.hung_up_locked(); }));
    // After the drop, reads on the port fail, yet the handle itself stays open until the
    // application closes it, which must still succeed below.
    EXPECT_FALSE(win32::ReadFile(port, &n, 1, &n, &ov));
    EXPECT_EQ(lineDeallocateCall(call), 0);
    EXPECT_TRUE(win32::CloseHandle(port));
    win32::CloseHandle(ov.hEvent);
    EXPECT_EQ(lineClose(line), 0);
}

struct ResultCase {
    // Becomes the end of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    // The script's answer to the dial command.
    const char* modem_says;
    uint32_t state;
    uint32_t mode;  // the disconnect mode, for a disconnect
};

class DialResults : public LineTest, public ::testing::WithParamInterface<ResultCase> {};

TEST_P(DialResults, ReachTheCallback) {
    const ResultCase& c = GetParam();
    ModemScript script;
    script.dial_result = c.modem_says;
    ScriptedModem modem(modem_pty_.master(), script);
    Recorder r;
    HLINE line = Open(0, r);
    HCALL call = 0;
    ASSERT_GT(lineMakeCall(line, &call, "123", 0, nullptr), 0);
    ASSERT_TRUE(PumpUntil([&] { return r.Has(LINE_CALLSTATE, c.state); }));
    // The Recorder keeps everything delivered, so this also rules out a CONNECTED that came before
    // the awaited state.
    EXPECT_FALSE(r.Has(LINE_CALLSTATE, LINECALLSTATE_CONNECTED));
    // Has does not look at p2, so the mode needs its own pass. "NO DIALTONE", for instance, must
    // give DISCONNECTED with LINEDISCONNECTMODE_NODIALTONE, while "BUSY" is a state of its own and
    // skips this block.
    if (c.state == LINECALLSTATE_DISCONNECTED) {
        for (auto& d : r.got) {
            if (d.message == LINE_CALLSTATE && d.p1 == LINECALLSTATE_DISCONNECTED) {
                EXPECT_EQ(d.p2, c.mode);
            }
        }
    }
    lineDrop(call, nullptr, 0);
    lineDeallocateCall(call);
    lineClose(line);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DialResults,
    ::testing::Values(ResultCase{"Busy", "BUSY", LINECALLSTATE_BUSY, 0},
                      ResultCase{"NoCarrier", "NO CARRIER", LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_NORMAL},
                      ResultCase{"NoDialtone", "NO DIALTONE", LINECALLSTATE_DISCONNECTED,
                                 LINEDISCONNECTMODE_NODIALTONE},
                      ResultCase{"Error", "ERROR", LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_UNAVAIL}),
    [](const ::testing::TestParamInfo<ResultCase>& c) { return std::string(c.param.name); });

// An empty number is dialled by the login script: every provider connects
// at once and sends the modem nothing.
TEST_F(LineTest, EmptyNumberAndDirectLineConnectWithoutDialling) {
    ScriptedModem modem(modem_pty_.master(), ModemScript{});
    ScriptedModem direct(direct_pty_.master(), ModemScript{});
    Recorder rm, rd;
    HLINE lm = Open(0, rm), ld = Open(1, rd);
    HCALL cm = 0, cd = 0;
    ASSERT_GT(lineMakeCall(lm, &cm, nullptr, 0, nullptr), 0);
    // The direct line is given a real number to show that it is ignored.
    ASSERT_GT(lineMakeCall(ld, &cd, "5551234", 0, nullptr), 0);
    ASSERT_TRUE(PumpUntil([&] {
        return rm.Has(LINE_CALLSTATE, LINECALLSTATE_CONNECTED) && rd.Has(LINE_CALLSTATE, LINECALLSTATE_CONNECTED);
    }));
    // The exact list shows that no DIALTONE or DIALING was reported on the way.
    EXPECT_EQ(rm.States(), std::vector<uintptr_t>{LINECALLSTATE_CONNECTED});
    EXPECT_EQ(rd.States(), std::vector<uintptr_t>{LINECALLSTATE_CONNECTED});
    win32::HANDLE port = CommHandle(lm, cm);
    ASSERT_NE(port, 0u);
    // Zero bytes means that not even the initialisation command went out.
    EXPECT_EQ(modem.BytesSeen(), 0u);
    EXPECT_EQ(direct.BytesSeen(), 0u);
    win32::CloseHandle(port);
    lineClose(lm);
    lineClose(ld);
}

// The dialer opens a new line object for every attempt: whatever the first
// attempt's call still had queued never reaches the second.
TEST_F(LineTest, CallbacksOfAnEarlierCallAreIgnored) {
    ScriptedModem modem(modem_pty_.master(), ModemScript{});
    Recorder first, second;
    HLINE l1 = Open(0, first);
    HCALL c1 = 0;
    int32_t req1 = lineMakeCall(l1, &c1, "111", 0, nullptr);
    ASSERT_GT(req1, 0);
    // Let the first call's messages pile up unpumped, then hang it up.
    ASSERT_TRUE(modem.WaitFor([](ScriptedModem& m) { return m.connected_locked(); }));
    lineDrop(c1, nullptr, 0);
    lineDeallocateCall(c1);
    lineClose(l1);

    // Opens the same device again, which works only once the first line has let go of it.
    HLINE l2 = Open(0, second);
    HCALL c2 = 0;
    int32_t req2 = lineMakeCall(l2, &c2, "", 0, nullptr);
    // The first pump since the earlier call was made: anything that call left in the queue would
    // come out here if it were not filtered.
    ASSERT_TRUE(PumpUntil([&] { return second.Has(LINE_CALLSTATE, LINECALLSTATE_CONNECTED); }));
    // The first Recorder is still alive, so a stray callback would be recorded and fail this
    // check.
    EXPECT_TRUE(first.got.empty());
    for (auto& d : second.got) {
        if (d.message == LINE_CALLSTATE) {
            EXPECT_EQ(d.device, c2);
        }
        if (d.message == LINE_REPLY) {
            EXPECT_EQ(d.p1, uintptr_t(req2));
        }
    }
    // A reply of the same line for a request it no longer has is ignored
    // too: only the one reply of this call's request arrived.
    int replies = 0;
    for (auto& d : second.got) replies += d.message == LINE_REPLY;
    EXPECT_EQ(replies, 1);
    lineClose(l2);
}

// The same with one line object kept open across both calls: the first
// call's queued messages and its request's reply are filtered at delivery.
TEST_F(LineTest, CallbacksOfAnEarlierCallOnTheSameLineAreIgnored) {
    ScriptedModem modem(modem_pty_.master(), ModemScript{});
    Recorder r;
    HLINE line = Open(0, r);
    HCALL c1 = 0, c2 = 0;
    int32_t req1 = lineMakeCall(line, &c1, "111", 0, nullptr);
    ASSERT_GT(req1, 0);
    // This tells only that the script's side has connected; the line's worker still has to read
    // the answer, hence the short sleep after it.
    ASSERT_TRUE(modem.WaitFor([](ScriptedModem& m) { return m.connected_locked(); }));
    // Let the worker queue CONNECTED, then drop without pumping.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    lineDrop(c1, nullptr, 0);
    lineDeallocateCall(c1);
    int32_t req2 = lineMakeCall(line, &c2, "", 0, nullptr);
    // The device check below can tell the two calls apart only if their handles differ.
    ASSERT_NE(c1, c2);
    // A CONNECTED left over from the first call would end this wait as well, since Has ignores the
    // device; the loop below would then catch it by its handle.
    ASSERT_TRUE(PumpUntil([&] { return r.Has(LINE_CALLSTATE, LINECALLSTATE_CONNECTED); }));
    for (auto& d : r.got) {
        if (d.message == LINE_CALLSTATE) {
            EXPECT_EQ(d.device, c2);
        }
        if (d.message == LINE_REPLY) {
            EXPECT_EQ(d.p1, uintptr_t(req2));
        }
    }
    EXPECT_FALSE(r.Has(LINE_REPLY, uintptr_t(req1)));
    lineClose(line);
}

TEST_F(LineTest, FarEndHangingUpDisconnectsTheCall) {
    Recorder r;
    HLINE line = Open(1, r);
    HCALL call = 0;
    ASSERT_GT(lineMakeCall(line, &call, "", 0, nullptr), 0);
    ASSERT_TRUE(PumpUntil([&] { return r.Has(LINE_CALLSTATE, LINECALLSTATE_CONNECTED); }));
    // With the master side closed, the slave side sees a hang-up, as when the remote end drops the
    // line.
    direct_pty_.CloseMaster();
    ASSERT_TRUE(PumpUntil([&] { return r.Has(LINE_CALLSTATE, LINECALLSTATE_DISCONNECTED); }));
    lineClose(line);
}

TEST_F(LineTest, UndialableNumberFailsTheRequestAndSendsNothing) {
    ScriptedModem modem(modem_pty_.master(), ModemScript{});
    Recorder r;
    HLINE line = Open(0, r);
    HCALL call = 0;
    // The carriage return would end the dial command and turn the rest into a second command, ATH.
    // The request is still accepted with a positive id; the refusal comes in the reply's p2.
    int32_t req = lineMakeCall(line, &call, "123\rATH", 0, nullptr);
    ASSERT_GT(req, 0);
    ASSERT_TRUE(PumpUntil([&] { return !r.got.empty(); }));
    // One message in all: the reply, with no call state beside it.
    ASSERT_EQ(r.got.size(), 1u);
    EXPECT_EQ(r.got[0].message, LINE_REPLY);
    // Both sides are cut to 32 bits, because a negative error code may be widened with or without
    // its sign in the larger p2.
    EXPECT_EQ(uint32_t(r.got[0].p2), uint32_t(LINEERR_INVALADDRESS));
    EXPECT_EQ(modem.BytesSeen(), 0u);
    lineClose(line);
}

TEST_F(LineTest, MessagesWaitForTheInitialisingThread) {
    Recorder r;
    HLINE line = Open(1, r);
    HCALL call = 0;
    ASSERT_GT(lineMakeCall(line, &call, "", 0, nullptr), 0);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int elsewhere = 0;
    bool connected_elsewhere = false;
    while (std::chrono::steady_clock::now() < end && !connected_elsewhere) {
        // The other thread pumps first in each pass, so a waiting message would go to it if any
        // thread could take one. It is joined before elsewhere is read, so the counter needs no
        // atomic.
        std::thread t([&] { elsewhere += PumpLineMessages(); });
        t.join();
        connected_elsewhere = elsewhere > 0;
        if (PumpLineMessages() > 0 && r.Has(LINE_CALLSTATE, LINECALLSTATE_CONNECTED)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(elsewhere, 0);
    EXPECT_TRUE(r.Has(LINE_CALLSTATE, LINECALLSTATE_CONNECTED));
    lineClose(line);
}

TEST_F(LineTest, DeviceCapsAndConfiguration) {
    std::vector<uint8_t> block(1028, 0);
    auto* caps = reinterpret_cast<LINEDEVCAPS*>(block.data());
    caps->dwTotalSize = 1028;
    ASSERT_EQ(lineGetDevCaps(app_, 0, 0x00010004, 0, caps), 0);
    // The offset counts from the start of the block, not from the end of the structure.
    EXPECT_STREQ(reinterpret_cast<char*>(block.data()) + caps->dwLineNameOffset, "Test modem");
    EXPECT_EQ(lineGetDevCaps(app_, 7, 0x00010004, 0, caps), LINEERR_BADDEVICEID);

    std::vector<uint8_t> vsb(24 + 1024, 0);
    auto* vs = reinterpret_cast<VARSTRING*>(vsb.data());
    vs->dwTotalSize = uint32_t(vsb.size());
    ASSERT_EQ(lineGetDevConfig(0, vs, "comm/datamodem"), 0);
    // A view into vsb, valid only until the next call writes to vs, so it is parsed at once.
    std::span<const uint8_t> blob(vsb.data() + vs->dwStringOffset, vs->dwStringSize);
    EXPECT_EQ(ParseModemConfig(blob).init, "ATZ");
    EXPECT_EQ(lineGetDevConfig(0, vs, "comm"), LINEERR_INVALDEVICECLASS);

    ModemConfig c;
    c.init = "AT&F";
    c.dial = "ATDP";
    auto stored = FormatModemConfig(c);
    ASSERT_EQ(lineSetDevConfig(0, stored.data(), uint32_t(stored.size()), "comm/datamodem"), 0);
    ASSERT_EQ(lineGetDevConfig(0, vs, "comm/datamodem"), 0);
    // The stored blob comes back byte for byte, placed directly behind the 24-byte header.
    EXPECT_EQ(std::vector<uint8_t>(vsb.data() + 24, vsb.data() + 24 + vs->dwStringSize), stored);

    // Too small a block says what it needs and copies nothing.
    VARSTRING small{};
    // Room for the header alone. The call still succeeds, and the caller learns the size to
    // allocate from dwNeededSize.
    small.dwTotalSize = sizeof small;
    ASSERT_EQ(lineGetDevConfig(0, &small, "comm/datamodem"), 0);
    EXPECT_EQ(small.dwNeededSize, 24 + stored.size());
    EXPECT_EQ(small.dwStringSize, 0u);

    // The dialog seam: none set, then one that the user cancels.
    EXPECT_EQ(lineConfigDialogEdit(0, 0, "comm/datamodem", stored.data(), uint32_t(stored.size()), vs),
              LINEERR_OPERATIONUNAVAIL);
    // Returning false stands for a cancel: the edit call still succeeds and the caller gets the
    // configuration it passed in.
    SetConfigDialog([](uint32_t, uint32_t, std::span<const uint8_t>, std::vector<uint8_t>&) { return false; });
    ASSERT_EQ(lineConfigDialogEdit(0, 0, "comm/datamodem", stored.data(), uint32_t(stored.size()), vs), 0);
    EXPECT_EQ(std::vector<uint8_t>(vsb.data() + 24, vsb.data() + 24 + vs->dwStringSize), stored);
}

TEST_F(LineTest, StoredConfigurationDialsWithItsStrings) {
    ModemConfig c;
    c.init = "AT&F";
    c.dial = "ATDP";
    auto blob = FormatModemConfig(c);
    // The configuration is stored by device id before any line is open, and the later call picks
    // it up: "ATDP" and "42" become "ATDP42".
    ASSERT_EQ(lineSetDevConfig(0, blob.data(), uint32_t(blob.size()), "comm/datamodem"), 0);
    ScriptedModem modem(modem_pty_.master(), ModemScript{});
    Recorder r;
    HLINE line = Open(0, r);
    HCALL call = 0;
    ASSERT_GT(lineMakeCall(line, &call, "42", 0, nullptr), 0);
    ASSERT_TRUE(PumpUntil([&] { return r.Has(LINE_CALLSTATE, LINECALLSTATE_CONNECTED); }));
    EXPECT_EQ(modem.Commands(), (std::vector<std::string>{"AT&F", "ATDP42"}));
    lineClose(line);
}

TEST(ModemConfigText, DamagedBlobsKeepTheDefaults) {
    struct Case {
        std::string text;
        ModemConfig want;
    };
    ModemConfig d;
    // A copy of the defaults with one field changed, so the good baud line is also checked to
    // leave the other fields alone.
    ModemConfig fast = d;
    fast.baud = 57600;
    // A bad value costs only its own setting: "12x" is not a whole number, so baud keeps its
    // default. The explicit length 8 is the five characters of "init=", two control bytes and the
    // line break.
    const Case cases[] = {
        {"", d},
        {"baud=57600\n", fast},
        {"baud=12x\nrtscts=7\nwait=0\n", d},
        {"init=AT\rATH\n", d},  // a line break in a command
        {"dial=\n", d},
        {std::string("init=\x01\x02\n", 8), d},
        {"no equals sign\n=\n", d},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> blob(c.text.begin(), c.text.end());
        ModemConfig got = ParseModemConfig(blob);
        EXPECT_EQ(got.baud, c.want.baud) << c.text;
        EXPECT_EQ(got.rts_cts, c.want.rts_cts) << c.text;
        EXPECT_EQ(got.init, c.want.init) << c.text;
        EXPECT_EQ(got.dial, c.want.dial) << c.text;
        EXPECT_EQ(got.connect_wait_s, c.want.connect_wait_s) << c.text;
    }
    // Pauses, spaces, hyphens, W and # pass; a semicolon followed by a carriage return does not.
    EXPECT_TRUE(DialableNumber("9,,555-1234 W 12#"));
    EXPECT_FALSE(DialableNumber("123;\rATH"));
}

TEST(LineDeviceList, ParsesProvidersAndSkipsBadLines) {
    // Two of the lines survive. The comment, the blank line, the unknown provider "fax" and the
    // path without a leading slash are dropped. A name runs to the end of its line, spaces
    // included, and a missing one is replaced by the path.
    auto d = ParseLineDevices("# lines\nhayes /dev/ttyS0 Modem on COM1\n\ndirect /dev/pts/3\nfax /dev/x y\n"
                              "hayes relative Name\n");
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0].name, "Modem on COM1");
    EXPECT_EQ(d[0].provider, Provider::kHayes);
    EXPECT_EQ(d[1].name, "/dev/pts/3");
    EXPECT_EQ(d[1].provider, Provider::kDirect);
}

}  // namespace
}  // namespace tapi
