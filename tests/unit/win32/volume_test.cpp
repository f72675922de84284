/*
 * Checks the volume serial number made from a machine id, first on fixed texts and then by
 * comparing GetVolumeInformation with /etc/machine-id. A machine without a usable id passes too,
 * provided the call fails there.
 */
#include "platform/win32/volume.h"

#include <gtest/gtest.h>

#include "platform/win32/storefile.h"

namespace {

using namespace win32;

// The results are those of xoring the four groups of eight hex digits: ffffffff, 0, ffffffff and 1
// give 1. A closing line break is allowed, 31 or 33 digits are not.
TEST(Volume, SerialFoldsTheMachineId) {
    struct Case {
        const char* text;
        std::optional<std::uint32_t> want;
    } cases[] = {
        {"00000000000000000000000000000000", 0u},
        {"12345678000000000000000000000000\n", 0x12345678u},
        {"0000000000000000000000000000ABCD", 0xabcdu},
        {"ffffffff00000000ffffffff00000001", 1u},
        {"0123456789abcdef0123456789abcdef", 0u},
        {"0123456789abcdef0123456789abcde", std::nullopt},
        {"0123456789abcdef0123456789abcdef0", std::nullopt},
        {"0123456789abcdef0123456789abcdeg", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(VolumeSerialFromMachineId(c.text), c.want) << c.text;
}

TEST(Volume, InformationOfThisMachine) {
    std::optional<std::string> id = ReadStoreFile("/etc/machine-id");
    std::uint32_t serial = 0;
    bool ok = GetVolumeInformation("c:\\", &serial);
    ASSERT_EQ(ok, id.has_value() && VolumeSerialFromMachineId(*id).has_value());
    if (ok) {
        EXPECT_EQ(serial, *VolumeSerialFromMachineId(*id));
    }
}

}  // namespace
