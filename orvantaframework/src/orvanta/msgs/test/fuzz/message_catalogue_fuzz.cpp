// Reads the input as a payload of every message type of every group, and as
// a buffer of records. A payload that reads must write back as exactly the
// bytes it was read from; one that does not must be refused by the schema
// interpreter too (the memory given is what the codec says a payload of this
// size can need), and its secrets must zero without changing its size.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "orvanta/containers/slice.h"
#include "orvanta/msgcodec/msgcodec.h"
#include "orvanta/msgcodec/msgcodec_wrapper.h"
#include "orvanta/msgcodec/test/schema_interpreter.h"
#include "orvanta/msgs/all_groups.h"

namespace {

void fail(const char* what, const char* type) {
    fprintf(stderr, "%s: %s\n", type, what);
    abort();
}

template <msgcodec::Message T>
void read_as(const uint8_t* data, size_t len) {
    const size_t room = len * T::MEMORY_FACTOR;
    const std::unique_ptr<uint8_t[]> storage(new uint8_t[room == 0 ? 1 : room]);
    orvanta::Slice<uint8_t> memory{storage.get(), 0, room};
    T msg;
    const bool read = msgcodec::read_payload(msg, data, len, &memory);
    const std::optional<size_t> interpreted = msgcodec_testing::decode(T::METADATA, data, len);
    if (read != interpreted.has_value()) {
        fail(read ? "read a payload the schema refuses" : "refused a payload the schema reads", T::NAME);
    }
    if (!read) {
        if (memory.len != 0) {
            fail("a refused payload kept memory", T::NAME);
        }
        return;
    }
    const size_t size = msg.payload_size();
    if (size != *interpreted || size > len) {
        fail("payload size differs from the bytes read", T::NAME);
    }
    std::vector<uint8_t> written(size);
    if (msgcodec::serialize_payload(msg, written.data(), written.size()) != static_cast<int>(size) ||
        (size != 0 && memcmp(written.data(), data, size) != 0)) {
        fail("written back differently", T::NAME);
    }
    if (T::METADATA.secrets != nullptr) {
        std::vector<uint8_t> copy(data, data + len);
        if (!msgcodec::zero_secrets(T::METADATA, copy.data(), copy.size())) {
            fail("secrets of a readable payload not zeroed", T::NAME);
        }
        if (msgcodec_testing::decode(T::METADATA, copy.data(), copy.size()) != interpreted) {
            fail("zeroing the secrets changed the layout", T::NAME);
        }
    }
}

template <typename... T>
void read_group(const uint8_t* data, size_t len, msgcodec::TypeList<T...>) {
    (read_as<T>(data, len), ...);
}

template <typename... Groups>
void read_every_group(const uint8_t* data, size_t len, msgcodec::TypeList<Groups...>) {
    (read_group(data, len, Groups{}), ...);
}

void walk_records(const uint8_t* data, size_t len) {
    size_t next = 0;
    const size_t used = orvanta::msgcodec_wrapper::for_each_message(
        orvanta::ConstSlice<uint8_t>{data, len}, [&](const msgcodec::MessageInfo& info) {
            if (len - next < msgcodec::HEADER_SIZE || info.data != data + next + msgcodec::HEADER_SIZE ||
                info.size > len - next - msgcodec::HEADER_SIZE) {
                fail("record outside the buffer", "walker");
            }
            next += msgcodec::HEADER_SIZE + info.size;
        });
    if (used != next || used > len) {
        fail("walked bytes differ from the records", "walker");
    }
    // The walk ends only where no whole record follows.
    if (len - used >= msgcodec::HEADER_SIZE &&
        msgcodec::load<uint32_t>(data + used + 1) <= len - used - msgcodec::HEADER_SIZE) {
        fail("stopped before a whole record", "walker");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    walk_records(data, size);
    read_every_group(data, size, orvanta::msgs::all_groups{});
    return 0;
}
