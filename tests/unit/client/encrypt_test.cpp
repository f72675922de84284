/*
 * Checks the seeded text scrambling against a second, independent computation of it. Lcg and
 * Scramble work out the forward direction here; the tests hand their output to UNSCRAMBLE_TEXT and
 * compare SHIFT_TEXT with it. The fixture points QUENLO_HOME at a scratch directory whose
 * scramble-seed file sets the seed, so a seed has to be written before the library call meant to
 * use it. The library's generator is shared state behind RANDOM(), and its position after a call
 * is checked as well.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "client/common/encrypt.h"

namespace {

std::string S(const ShortString& s) { return s.str(); }

// The scrambling direction, written from its description: reseed, then move
// the i-th character forward by the i-th draw below 96 within 32..127.
struct Lcg {
    std::uint32_t state;
    // The state advances modulo 2^32, and the upper half of the 64-bit product scales it to 0..95
    // without a division. State 0 steps to 1, and 96 >> 32 gives a draw of 0.
    std::uint32_t next96() {
        state = state * 134775813u + 1u;
        return static_cast<std::uint32_t>((static_cast<std::uint64_t>(state) * 96u) >> 32);
    }
};

std::string Scramble(const std::string& text, std::uint32_t seed) {
    Lcg g{seed};
    std::string r = text;
    // With '~' (126) and a draw of 95: 94 + 95 = 189, 189 % 96 = 93, so 125 comes out. Characters
    // must be 32 or above: a smaller one wraps as unsigned, and 2^32 is no multiple of 96, so the
    // shift would come out wrong.
    for (char& c : r) c = static_cast<char>(32 + (static_cast<unsigned char>(c) - 32 + g.next96()) % 96);
    return r;
}

// A seed whose first draw is `draw`.
std::uint32_t SeedDrawingFirst(std::uint32_t draw) {
    for (std::uint32_t seed = 0; seed < 100000; ++seed)
        if (Lcg{seed}.next96() == draw) return seed;
    ADD_FAILURE() << "no seed draws " << draw << " first";
    return 0;
}

class ScrambleSeedTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test runs going on at the same time out of each other's seed files.
        home_ = std::filesystem::temp_directory_path() / ("quenlo-encrypt-test-" + std::to_string(getpid()));
        std::filesystem::create_directories(home_);
        ASSERT_EQ(setenv("QUENLO_HOME", home_.c_str(), 1), 0);
    }
    void TearDown() override {
        unsetenv("QUENLO_HOME");
        std::error_code ec;
        // The error_code overload does not throw, so a failed cleanup cannot fail a test.
        std::filesystem::remove_all(home_, ec);
    }
    // The temporary stream closes at the end of the statement, so the text is on file before the
    // next library call. Opening it also truncates the previous setting.
    void SetSeed(const std::string& text) { std::ofstream(home_ / "scramble-seed") << text << "\n"; }

    std::filesystem::path home_;
};

TEST_F(ScrambleSeedTest, RoundTripsWithTheSettingOrTheBuiltInSeed) {
    std::string printable;
    // The counter is an int because a signed char could not pass 127 to end the loop.
    for (int c = 32; c <= 127; ++c) printable += static_cast<char>(c);
    const std::string texts[] = {"", "a", "password 123", "aaaaaaaa", printable, std::string(255, '~')};

    struct Setting {
        const char* file;  // nullptr: no file
        std::uint32_t seed;
    };
    const Setting settings[] = {
        {nullptr, encrypt::BUILTIN_SEED},
        {"12345", 12345},
        {"  0xDEADBEEF ", 0xDEADBEEFu},
        {"4294967295", 0xFFFFFFFFu},
        {"0", 0},
        {"not a seed", encrypt::BUILTIN_SEED},  // reported, then the built-in one
        {"4294967296", encrypt::BUILTIN_SEED},
    };
    for (const Setting& s : settings) {
        // Clears the previous row's file; a row with nullptr relies on finding none.
        std::filesystem::remove(home_ / "scramble-seed");
        if (s.file) SetSeed(s.file);
        EXPECT_EQ(encrypt::SCRAMBLE_SEED(), s.seed) << (s.file ? s.file : "(no file)");
        for (const std::string& text : texts) {
            const std::string scrambled = Scramble(text, s.seed);
            EXPECT_EQ(S(encrypt::UNSCRAMBLE_TEXT(ShortString(scrambled))), text) << text;
            EXPECT_EQ(S(encrypt::SHIFT_TEXT(ShortString(text), +1)), scrambled) << text;
            // Left after the last draw, the generator has drawn once per character.
            Lcg after{s.seed};
            for (std::size_t i = 0; i < text.size(); ++i) after.next96();
            EXPECT_EQ(encrypt::RANDOM().state(), after.state);
        }
        // The sequence moves equal characters apart; the seed decides it.
        EXPECT_NE(Scramble("aaaaaaaa", s.seed), "aaaaaaaa");
    }
    SetSeed("1");
    const ShortString one = encrypt::UNSCRAMBLE_TEXT(ShortString(Scramble("secret", 2)));
    EXPECT_NE(S(one), "secret") << "a text scrambled with another seed must not read back";
}

TEST_F(ScrambleSeedTest, ShiftWrapsWithinThePrintableRange) {
    const std::uint32_t draws0 = SeedDrawingFirst(0), draws1 = SeedDrawingFirst(1), draws95 = SeedDrawingFirst(95);
    struct Case {
        std::uint32_t seed;
        char scrambled, plain;
    };
    const Case cases[] = {
        {draws0, '\x7f', '\x7f'},  // a draw of 0 leaves 127 alone
        {draws1, ' ', '\x7f'},     // 127 moved on by 1 became 32
        {draws1, '!', ' '},
        {draws95, '~', '\x7f'},
        {draws95, ' ', '!'},
    };
    for (const Case& c : cases) {
        SetSeed(std::to_string(c.seed));
        // Proves the table's own scrambled column first, so a failure on the next line points at
        // the library.
        EXPECT_EQ(Scramble(std::string(1, c.plain), c.seed), std::string(1, c.scrambled));
        EXPECT_EQ(S(encrypt::UNSCRAMBLE_TEXT(ShortString(std::string(1, c.scrambled)))), std::string(1, c.plain)) << c.seed;
    }
    // An empty text still reseeds.
    SetSeed("777");
    // Leaves the shared generator in mid-sequence, so that a state of 777 afterwards shows the
    // reseed.
    encrypt::RANDOM().next(96);
    EXPECT_EQ(S(encrypt::UNSCRAMBLE_TEXT("")), "");
    EXPECT_EQ(encrypt::RANDOM().state(), 777u);
    // Bytes outside 32..127 come out printable, whatever they were.
    const ShortString odd = encrypt::UNSCRAMBLE_TEXT(ShortString(std::string("\x01\x1f\x80\xff", 4)));
    for (char c : odd.view()) EXPECT_TRUE(static_cast<unsigned char>(c) >= 32 && static_cast<unsigned char>(c) <= 127);
}

}  // namespace
