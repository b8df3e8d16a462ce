#include "orvanta/nestbay/meteo/meteo_station.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <string>
#include <vector>

#include "support/capture_stdout.h"
#include "support/pty_pair.h"

namespace orvanta {
namespace {

using Bytes = std::vector<uint8_t>;

// A frame of the weather station, written from its layout: big-endian
// fields and the two checksums.
struct FrameFields {
    uint8_t wind_low = 0x5A;
    uint8_t byte3 = 0x81;  // wind direction bit 8, temperature bits 8..11 = 1
    uint8_t byte4 = 0xF4;  // temperature raw 0x1F4 = 500
    uint8_t humidity = 45;
    uint8_t wind = 10;
    uint8_t gust = 10;
    uint16_t rain = 0x0102;
    uint16_t uv = 0x0304;
    uint32_t light = 0x000100;
    uint32_t baro = 0x018A92;
};

Bytes frame_of(const FrameFields& f) {
    Bytes out = {0x24, 0xE0, f.wind_low, f.byte3, f.byte4, f.humidity, f.wind, f.gust,
                 static_cast<uint8_t>(f.rain >> 8), static_cast<uint8_t>(f.rain),
                 static_cast<uint8_t>(f.uv >> 8), static_cast<uint8_t>(f.uv),
                 static_cast<uint8_t>(f.light >> 16), static_cast<uint8_t>(f.light >> 8), static_cast<uint8_t>(f.light),
                 0x77};
    uint8_t sum = 0;
    for (uint8_t b : out) {
        sum = static_cast<uint8_t>(sum + b);
    }
    out.push_back(sum);
    const uint8_t baro[] = {static_cast<uint8_t>(f.baro >> 16), static_cast<uint8_t>(f.baro >> 8),
                            static_cast<uint8_t>(f.baro)};
    out.insert(out.end(), baro, baro + 3);
    out.push_back(static_cast<uint8_t>(baro[0] + baro[1] + baro[2]));
    return out;
}

Bytes slice(const Bytes& bytes, size_t from, size_t to) { return Bytes(bytes.begin() + from, bytes.begin() + to); }

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

TEST(MeteoConversions, Table) {
    struct Case {
        const char* name;
        FrameFields fields;
        int temperature;
        unsigned wind_direction, wind, gust, light;
    };
    FrameFields base;
    const auto with = [&](auto change) {
        FrameFields f = base;
        change(f);
        return f;
    };
    const Case cases[] = {
        {"raw 500", base, 10, 0x15A, 140, 1120, 25},
        {"raw 300", with([](FrameFields& f) { f.byte3 = 0x01; f.byte4 = 0x2C; }), -10, 0x5A, 140, 1120, 25},
        {"raw 405", with([](FrameFields& f) { f.byte3 = 0x01; f.byte4 = 0x95; }), 0, 0x5A, 140, 1120, 25},
        {"raw 391", with([](FrameFields& f) { f.byte3 = 0x01; f.byte4 = 0x87; }), 0, 0x5A, 140, 1120, 25},
        {"raw 390", with([](FrameFields& f) { f.byte3 = 0x01; f.byte4 = 0x86; }), -1, 0x5A, 140, 1120, 25},
        {"wind and light", with([](FrameFields& f) {
             f.wind = 255;
             f.gust = 255;
             f.light = 0xFFFFFF;
         }),
         10, 0x15A, 3569, 28560, 1677721},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MeteoStation station("");
        const Bytes frame = frame_of(c.fields);
        EXPECT_EQ(station.parse_meteo(frame.data(), frame.size()), frame.size());
        const auto reading = station.get_meteo_data();
        EXPECT_EQ(reading.temperature, c.temperature);
        EXPECT_EQ(reading.wind_direction, c.wind_direction);
        EXPECT_EQ(reading.wind_speed, c.wind);
        EXPECT_EQ(reading.gust_speed, c.gust);
        EXPECT_EQ(reading.ligth, c.light);
        EXPECT_EQ(reading.humidity, 45);
        EXPECT_EQ(reading.acc_rainfall, 0x0102);
        EXPECT_EQ(reading.u_v, 0x0304);
        EXPECT_EQ(reading.baro_pressure, 0x018A92u);
    }
}

// The station on the slave of a pseudo-terminal; the test writes the
// weather station's bytes on the master.
class MeteoPty : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty.ok());
        ASSERT_TRUE(station.start());
    }

    // Writes bytes and runs update until they have all been read; returns
    // how many updates completed a frame.
    int feed(const Bytes& bytes) {
        EXPECT_TRUE(pty.write_all(bytes));
        int completed = 0;
        pollfd p{station.get_fd(), POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) {
            ADD_FAILURE() << "nothing came";
            return 0;
        }
        for (;;) {
            bool got = false;
            logged += test::capture_stdout([&] { got = station.update(); });
            completed += got ? 1 : 0;
            p.revents = 0;
            if (poll(&p, 1, 50) <= 0) {
                return completed;
            }
        }
    }

    test::PtyPair pty;
    MeteoStation station{pty.slave_path};
    std::string logged;
};

TEST(MeteoPtyTable, ByteSequences) {
    FrameFields second_fields;
    second_fields.humidity = 77;
    const Bytes a = frame_of({});
    const Bytes b = frame_of(second_fields);
    Bytes bad_checksum = a;
    bad_checksum[16] ^= 0xFF;
    Bytes bad_baro = b;
    bad_baro[20] ^= 0x01;

    struct Case {
        const char* name;
        std::vector<Bytes> writes;
        int completed;
        uint8_t humidity;  // of the last reading, 0 for none
        const char* line;
    };
    const Case cases[] = {
        {"one write", {a}, 1, 45, nullptr},
        {"split 10 + 11", {slice(a, 0, 10), slice(a, 10, 21)}, 1, 45, nullptr},
        {"the end of one frame and the start of the next",
         {slice(a, 0, 16), join({slice(a, 16, 21), slice(b, 0, 11)}), slice(b, 11, 21)}, 2, 77, nullptr},
        {"wrong checksum", {a, bad_checksum}, 1, 45, "MeteoStation: ***CHECKSUM ERROR***\n"},
        // The wrong byte 20 is a 0x24 that begins the next frame.
        {"wrong baro checksum, the byte looked at again",
         {join({slice(a, 0, 20), Bytes{0x24}}), slice(b, 1, 21)}, 1, 77, "MeteoStation: ***BARO CHECKSUM ERROR***\n"},
        {"wrong baro checksum", {a, bad_baro}, 1, 45, "MeteoStation: ***BARO CHECKSUM ERROR***\n"},
        {"a stray 0x24 loses the next frame", {join({Bytes{0x24}, b}), a}, 1, 45, nullptr},
        {"a wrong second byte is skipped", {join({Bytes{0x24, 0x11, 0xE0, 0x00}, b})}, 1, 77, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::PtyPair fresh_pty;
        ASSERT_TRUE(fresh_pty.ok());
        MeteoStation fresh(fresh_pty.slave_path);
        ASSERT_TRUE(fresh.start());
        int completed = 0;
        std::string out;
        for (const Bytes& write : c.writes) {
            ASSERT_TRUE(fresh_pty.write_all(write));
            pollfd p{fresh.get_fd(), POLLIN, 0};
            ASSERT_GT(poll(&p, 1, 5000), 0);
            for (;;) {
                bool got = false;
                out += test::capture_stdout([&] { got = fresh.update(); });
                completed += got ? 1 : 0;
                p.revents = 0;
                if (poll(&p, 1, 50) <= 0) {
                    break;
                }
            }
        }
        EXPECT_EQ(completed, c.completed);
        EXPECT_EQ(fresh.get_meteo_data().humidity, c.humidity);
        EXPECT_EQ(out, c.line != nullptr ? c.line : "");
    }
}

TEST_F(MeteoPty, BadFrameKeepsTheLastGoodReading) {
    EXPECT_EQ(feed(frame_of({})), 1);
    const auto good = station.get_meteo_data();
    FrameFields other;
    other.humidity = 99;
    Bytes bad = frame_of(other);
    bad[16] ^= 0x10;
    EXPECT_EQ(feed(bad), 0);
    EXPECT_EQ(station.get_meteo_data(), good);
    EXPECT_EQ(logged, "MeteoStation: ***CHECKSUM ERROR***\n");
}

TEST(MeteoStation, PortThatDoesNotOpen) {
    MeteoStation station("/dev/orvanta-no-such-port");
    bool started = true;
    const std::string out = test::capture_stdout([&] { started = station.start(); });
    EXPECT_FALSE(started);
    EXPECT_NE(out.find("MeteoStation: Misol is not connected!\n"), std::string::npos) << out;
    EXPECT_FALSE(station.update());
}

// Any byte stream: nothing is read past the buffer and the parser always
// consumes what it is given until a frame completes.
TEST(MeteoStation, AnyByteStream) {
    MeteoStation station("");
    uint32_t seed = 12345;
    Bytes noise(4096);
    for (uint8_t& b : noise) {
        seed = seed * 1103515245 + 12345;
        b = static_cast<uint8_t>(seed >> 16);
        if ((seed & 7) == 0) {
            b = 0x24;
        }
    }
    const Bytes frame = frame_of({});
    noise.insert(noise.end(), frame.begin(), frame.end());
    size_t used = 0;
    bool completed = false;
    (void)test::capture_stdout([&] {
        while (used < noise.size()) {
            const size_t n = station.parse_meteo(noise.data() + used, noise.size() - used);
            ASSERT_GT(n, 0u);
            used += n;
        }
        completed = station.get_meteo_data().humidity == 45;
    });
    EXPECT_EQ(used, noise.size());
    EXPECT_TRUE(completed);
    EXPECT_EQ(station.parse_meteo(nullptr, 0), 0u);
    EXPECT_EQ(MeteoStation::calculate_checksum(frame.data(), 3), 0x24u + 0xE0u + 0x5Au);
}

}  // namespace
}  // namespace orvanta
