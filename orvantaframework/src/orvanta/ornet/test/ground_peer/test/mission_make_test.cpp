// Mission items byte for byte against the mission file layout (type byte,
// u32 length, packed payload), and the printed hash against the framework's
// own FNV-1a.

#include "orvanta/ornet/test/ground_peer/mission_make.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "orvanta/containers/checksum.h"

namespace orvanta::ground_peer {
namespace {

// Narrowing to int32 and then uint32 keeps the two's complement bits, so le32(-10000) gives F0 D8
// FF FF; a value outside the int32 range would lose its high bits.
Bytes le32(int64_t v) {
    Bytes out;
    put_u32(out, static_cast<uint32_t>(static_cast<int32_t>(v)));
    return out;
}

// As le32, for two bytes: le16(-9000) gives D8 DC.
Bytes le16(int v) {
    Bytes out;
    put_u16(out, static_cast<uint16_t>(static_cast<int16_t>(v)));
    return out;
}

TEST(MissionMake, ItemsAreWrittenByTheMissionFileLayout) {
    const Reference origin{0, 0, 0};
    const Reference high{10, 20, 100};
    struct Case {
        const char* text;
        Reference reference;
        Bytes record;
    };
    // Payload lengths follow from the fields: hover has six 32-bit values, pass five and land
    // four, each followed by a 16-bit yaw and five command bytes, hence 31, 27 and 23. Positions
    // are in 1e-7 degree, heights and speeds are scaled by 1000 and yaw by 100. An item without
    // speed gets 5000, without yaw 32767, and absent command bytes are zero. The land case adds
    // its -100 to the reference height of 100 and so expects 0.
    const Case cases[] = {
        {"hover:0,0,10", origin,
         concat({Bytes{1, 31, 0, 0, 0}, le32(0), le32(0), le32(10000), le32(5000), le32(0), le32(0), le16(32767),
                 Bytes(5, 0)})},
        {"hover:0,0,0,speed=2.5,radius=3,wait=7000000,yaw=-90,cmd=5/10", origin,
         concat({Bytes{1, 31, 0, 0, 0}, le32(0), le32(0), le32(0), le32(2500), le32(3000), le32(7000000), le16(-9000),
                 Bytes{5, 10, 0, 0, 0}})},
        {"pass:111.19492664455873,0,0,yaw=180", origin,
         concat({Bytes{2, 27, 0, 0, 0}, le32(10000), le32(0), le32(0), le32(5000), le32(0), le16(18000), Bytes(5, 0)})},
        {"pass:0,-111.19492664455873,-0.5,radius=0.25,cmd=1/2/3/4/5", origin,
         concat({Bytes{2, 27, 0, 0, 0}, le32(0), le32(-10000), le32(-500), le32(5000), le32(250), le16(32767),
                 Bytes{1, 2, 3, 4, 5}})},
        {"land:0,0,-100,speed=0.7", high,
         concat({Bytes{3, 23, 0, 0, 0}, le32(100000000), le32(200000000), le32(0), le32(700), le16(32767),
                 Bytes(5, 0)})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        const auto item = parse_mission_item(c.text, error);
        ASSERT_TRUE(item.has_value()) << error;
        const auto record = mission_record(c.reference, *item);
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(*record, c.record);
    }
    std::string error;
    const auto east = parse_mission_item("pass:0,111.19492664455873,0", error);
    // The metres match the pass case above, but at latitude 60 the cosine is 0.5, so 0.001 degree
    // becomes 0.002, or 20000 units. The payload starts after the 5-byte header, with latitude at
    // offset 5 and longitude at 9.
    const auto at_60 = mission_record(Reference{60, 0, 0}, *east);
    ASSERT_TRUE(at_60.has_value());
    EXPECT_EQ(get_u32(at_60->data() + 9), 20000u) << "a degree of longitude at 60 degrees is half as long";
    EXPECT_EQ(get_u32(at_60->data() + 5), 600000000u);
    // 111.19492664455873 m is 0.001 degree of latitude on the mean Earth radius.
}

TEST(MissionMake, BadItemsAreRefusedWithAReason) {
    // Radius is refused on land and wait on pass, although hover accepts both.
    const char* const bad[] = {
        "orbit:0,0,0",            "hover:0,0",      "hover:0,x,0",          "land:0,0,0,radius=1",
        "pass:0,0,0,wait=1",      "hover:0,0,0,yaw=400", "hover:0,0,0,cmd=1/2/3/4/5/6", "hover:0,0,0,cmd=256",
        "hover:0,0,0,speed=-1",   "hover:0,0,0,colour=red",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        std::string error;
        EXPECT_FALSE(parse_mission_item(text, error).has_value());
        EXPECT_FALSE(error.empty());
    }
    std::string error;
    // Latitude 91 is out of range, and the second text lacks its third number.
    EXPECT_FALSE(parse_reference("91,0,0", error).has_value());
    EXPECT_FALSE(parse_reference("1,2", error).has_value());
}

TEST(MissionMake, ThePrintedHashIsTheFrameworksHashOfTheFile) {
    // The process id keeps concurrent test runs from sharing a file.
    const std::string path = ::testing::TempDir() + "/mission_make_" + std::to_string(getpid()) + ".dat";
    const std::string command = std::string(ORNET_PEER_PROGRAM) + " mission-make --ref 55.75,37.61,150 --out " + path +
                                " hover:0,0,20,wait=2000000 pass:50,50,20,radius=5 land:50,50,-150";
    FILE* out = popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    char printed[64] = {};
    ASSERT_NE(fgets(printed, sizeof(printed), out), nullptr);
    // pclose waits for the program to exit, so the file is read only after its writer has ended.
    ASSERT_EQ(pclose(out), 0);

    std::ifstream in(path, std::ios::binary);
    // The extra parentheses stop this from being parsed as a function declaration.
    const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(path.c_str());
    ASSERT_EQ(file.size(), 5u + 31 + 5 + 27 + 5 + 23);
    // Each record is its payload plus 5 header bytes, so the type bytes sit at 0, 36 and 36 + 32 =
    // 68.
    EXPECT_EQ(file[0], 1);
    EXPECT_EQ(file[36], 2);
    EXPECT_EQ(file[68], 3);
    char expected[32];
    // fgets keeps the newline, so the expected text ends with one too.
    snprintf(expected, sizeof(expected), "%016llX\n",
             static_cast<unsigned long long>(fnv1a_64_hash(file.data(), file.size(), FNV1A_64_INIT)));
    EXPECT_STREQ(printed, expected);
    EXPECT_EQ(hash_text(fnv1a_64({})), "CBF29CE484222325") << "the hash of no bytes is the offset basis";
}

}  // namespace
}  // namespace orvanta::ground_peer
