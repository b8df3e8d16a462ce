#pragma once

// The node configuration file (ornet.txt) as the ground peer writes it for a
// program under test and reads it back: five "KEY value" lines, addresses as
// 8 upper-case hexadecimal digits, the key as 32. Its own reader and writer,
// so it checks the node's.

#include <cstdint>
#include <optional>
#include <string>

#include "orvanta/ornet/test/ground_peer/openssl_peer.h"

namespace orvanta::ground_peer {

struct NodeFile {
    uint32_t node = 0;  // ADDR, the node's ORNet address
    Key key{};          // KEY
    uint32_t utm = 0;   // UTM_ADDR, the ground peer's ORNet address
    std::string host = "127.0.0.1";
    uint16_t port = 0;
};

// A fresh key from OpenSSL's random generator.
Key random_key();

// Writes the file with mode 0600 through a temporary file in the same
// directory and a rename; false with `error` set when a step fails.
bool write_node_file(const std::string& path, const NodeFile& file, std::string& error);

// Reads the five values; other lines, comments and blank lines are skipped.
// Nothing, with `error` set, when a value is missing or malformed.
std::optional<NodeFile> read_node_file(const std::string& path, std::string& error);

// 32 hexadecimal digits (either case) as a key.
std::optional<Key> parse_key(const std::string& text);
// A decimal address, or "0x" and hexadecimal digits.
std::optional<uint32_t> parse_address(const std::string& text);

}  // namespace orvanta::ground_peer
