#pragma once

// The node's ORNet identity on disk, the ORNet node configuration file
// ("ornet.txt"), and its serial number ("serial.txt"), with the checks of the
// node-configuration records exchanged with the configurator.
//
// The configuration file is five "KEY VALUE" lines:
//
//     ADDR 0A0B0C0D
//     KEY 00112233445566778899AABBCCDDEEFF
//     UTM_ADDR 00C0FFEE
//     UTM_INET_ADDR ground.example
//     UTM_INET_PORT 7001
//
// The reader also takes lines in any order, "#" comments, empty lines, lines
// without a blank or with other keys (all skipped) and lower-case digits.
// The file holds the node's key: it is written with mode 0600 and its key is
// never printed.

#include <cstdint>
#include <string_view>

#include "orvanta/containers/slice.h"
#include "orvanta/msgs/firmware_configurator.h"

namespace orvanta::firmware_configurator {

using ornet_config = msgs::firmware_configurator::ornet_config;
using device_config = msgs::firmware_configurator::device_config;

// Lines of both files are read through a buffer of this size, so a line may
// hold at most 127 characters before its line feed.
constexpr size_t LINE_BUFFER_SIZE = 128;
constexpr size_t SERIAL_SIZE = 32;
constexpr size_t KEY_SIZE = 16;
constexpr size_t HOST_SIZE = 32;

// Reads the configuration file into `out`. True when all five values were
// present and valid (the last line of a key decides). `out` receives every
// value found, valid or not, with zeros for the others and an empty
// `generic_config_json`, even when the result is false; it is left untouched
// only when the file cannot be opened.
bool load_ornet_config(const char* path, ornet_config& out);

// The start-up check of a node's configuration file. Only a file that does
// not exist means first-time configuration; one that exists but cannot be
// opened, read or used (an empty file, a bad or missing value, an over-long
// line) must not turn the node's encryption off. True when the file is absent
// or holds a valid configuration; false after one critical line that names
// the file and what is wrong (never the key), and the program then ends.
bool check_ornet_config_file(const char* path);

// Replaces the configuration file with the five lines of `config`: they are
// written to a new file of mode 0600 in the same directory, which is then
// renamed over the old one, so a failed save leaves the old file whole. False
// on any failure (open, write, sync, close or rename).
bool save_ornet_config(const char* path, const ornet_config& config);

// Reads the serial number from the first "SERIAL <number>" line. False when
// the file cannot be opened or read, holds no such line, or the number is
// longer than 31 characters; `out` is written only on success.
bool load_serial(std::string_view path, char (&out)[SERIAL_SIZE]);

// Eight hexadecimal digits (either case), most significant byte first;
// characters after the eighth are ignored. `out` is written only when valid.
bool parse_address(ConstSlice<char> text, uint32_t& out);
// 32 hexadecimal digits, two per byte in order, high nibble first. `out` is
// cleared first and holds the bytes read up to the first non-digit; valid
// only when exactly 32 digits were read (characters after them are ignored).
bool parse_key(ConstSlice<char> text, uint8_t (&out)[KEY_SIZE]);
bool parse_hash(ConstSlice<char> text, uint8_t (&out)[KEY_SIZE]);
// At most 31 characters (or a text with a NUL within its first 32), copied
// with a terminating NUL. `out` is written only when valid.
bool parse_utm_inet_host(ConstSlice<char> text, uint8_t (&out)[HOST_SIZE]);
// The whole text a decimal number (as strtoul reads it) up to 65535; an empty
// text is port 0. `out` is written only when valid.
bool parse_utm_inet_port(ConstSlice<char> text, uint16_t& out);

// A record is valid when its hash is not all zero.
bool validate_device_config(const device_config& config);
// Two records name the same configuration when their hashes are equal.
bool check_device_config_same(const device_config& a, const device_config& b);
// The serial number field is a text: it holds a NUL within its 32 bytes.
bool validate_serial(const device_config& config);

// The number between the second and the third "." of a version text ("1.2.3.4"
// gives 3), or -1 when there is no third "." within the first 31 characters or
// the part is empty, not a number, negative or beyond int32.
int32_t get_firmware_compatibility_number(const char (&version)[32]);

}  // namespace orvanta::firmware_configurator
