/*
 * Short names for the message types the topic tests share, plus a builder for variable-length
 * blobs.
 */
#pragma once

#include <cstdint>

#include "orvanta/msgs/topics_test.h"

namespace topics_test {

using Sample = orvanta::msgs::topics_test::sample;
using Text = orvanta::msgs::topics_test::text;
using Blob = orvanta::msgs::topics_test::blob;
using Ping = orvanta::msgs::topics_test::ping;
using Samples = orvanta::msgs::topics_test::samples;

// Passes len on unchecked, so a test can build a blob too big for its topic.
inline Blob make_blob(uint8_t protocol, const uint8_t* data, uint32_t len) {
    Blob blob;
    blob.protocol = protocol;
    blob.data = ::msgcodec::Array<uint8_t>{data, len};
    return blob;
}

}  // namespace topics_test
