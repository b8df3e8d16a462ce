/*
 * Checks how host and port texts become HostPort and InetAddress values, and which hosts are
 * refused as a peer. Most tests walk a table and name the failing row through SCOPED_TRACE.
 * InetAddress keeps two things side by side, the text as given and the binary socket address, and
 * several tests pin down which of them an operation uses. The peer check is compared with the
 * system resolver's own reading of the same host.
 */
#include <cstring>
#include <optional>
#include <string>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include "orvanta/net_device_udp/inet_address.h"

namespace {

using orvanta::HostPort;
using orvanta::InetAddress;
using orvanta::not_a_peer_host;

// One text and its expected parse; the last three fields count only when ok is true.
struct HostPortCase {
    const char* text;
    bool ok;
    const char* host;
    const char* port_str;
    uint16_t port;
};

// The port text is kept as typed while the number is parsed from it, so " +80" stays in port_str
// and port is 80. Cut to 16 bits, 70000 would become 70000 - 65536 = 4464 and -1 would become
// 65535, which is why both are refused.
const HostPortCase kHostPortCases[] = {
    {"127.0.0.1:7001", true, "127.0.0.1", "7001", 7001},
    {"127.0.0.1: +80", true, "127.0.0.1", " +80", 80},
    {"127.0.0.1:0", true, "127.0.0.1", "0", 0},
    {"127.0.0.1:65535", true, "127.0.0.1", "65535", 65535},
    // A port read as far as it goes, or cut to 16 bits, would be another one.
    {"127.0.0.1:7001x", false, "", "", 0},
    {"127.0.0.1:70000", false, "", "", 0},
    {"127.0.0.1:-1", false, "", "", 0},
    {"localhost:9", true, "localhost", "9", 9},
    {"127.0.0.1", false, "", "", 0},
    {":7001", false, "", "", 0},
    {"127.0.0.1:", false, "", "", 0},
    {"127.0.0.1:x80", false, "", "", 0},
    {"a:b:c", false, "", "", 0},
    {"h:99999999999999999999999", false, "", "", 0},
    {"", false, "", "", 0},
};

TEST(HostPort, FromText) {
    for (const auto& c : kHostPortCases) {
        SCOPED_TRACE(c.text);
        const auto hp = HostPort::from(std::string_view(c.text));
        // A wrong outcome ends the test here, before an empty optional could be dereferenced.
        ASSERT_EQ(hp.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(hp->host, c.host);
            EXPECT_EQ(hp->port_str, c.port_str);
            EXPECT_EQ(hp->port, c.port);
        }
    }
}

struct HostAndPortCase {
    const char* host;
    uint16_t port;
    bool ok;
    const char* want_host;
    const char* want_port_str;
};

// Blanks are removed inside the host as well as around it, so the second row joins to 10.0.0.1.
// The port arrives as a 16-bit number and cannot be out of range, which leaves the empty host as
// the failing row.
const HostAndPortCase kHostAndPortCases[] = {
    {" 10.0.0.1 ", 80, true, "10.0.0.1", "80"},
    {"\t10.0.\r\n0.1\v\f", 65535, true, "10.0.0.1", "65535"},
    {"127.0.0.1", 0, true, "127.0.0.1", "0"},
    {"", 80, false, "", ""},
};

TEST(HostPort, FromHostAndPortRemovesBlanks) {
    for (const auto& c : kHostAndPortCases) {
        SCOPED_TRACE(c.host);
        const auto hp = HostPort::from(std::string_view(c.host), c.port);
        ASSERT_EQ(hp.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(hp->host, c.want_host);
            EXPECT_EQ(hp->port_str, c.want_port_str);
            EXPECT_EQ(hp->port, c.port);
            EXPECT_EQ(hp->to_s(), std::string(c.want_host) + ":" + c.want_port_str);
        }
    }
}

struct InetCase {
    const char* text;
    bool ok;
    const char* ip;  // the socket address's IPv4 address in dotted form
    uint16_t port;
};

// Numeric hosts follow the classic inet_aton spellings. In 127.1 the last part fills the remaining
// three bytes, a leading 0x means hexadecimal, and a leading 0 means octal, so 010 is 8. A single
// number is the whole address: 2130706433 is 127 x 16777216 + 1, or 127.0.0.1.
const InetCase kInetCases[] = {
    {"127.0.0.1:7001", true, "127.0.0.1", 7001},
    {"127.1:80", true, "127.0.0.1", 80},
    {"0x7f.1:80", true, "127.0.0.1", 80},
    {"010.0.0.1:80", true, "8.0.0.1", 80},
    {"2130706433:5", true, "127.0.0.1", 5},
    {"10.0.0.1:70000", false, "", 0},
    {"localhost:80", false, "", 0},
    {"256.0.0.1:80", false, "", 0},
    {"::1:80", false, "", 0},
    {"127.0.0.1:x", false, "", 0},
};

TEST(InetAddress, FromTextParsesNumericHostsOnly) {
    for (const auto& c : kInetCases) {
        SCOPED_TRACE(c.text);
        const auto a = InetAddress::from(std::string_view(c.text));
        ASSERT_EQ(a.has_value(), c.ok);
        if (!c.ok) {
            continue;
        }
        const std::string text = c.text;
        // The text is not normalised: "127.1:80" comes back as it was written, although its socket
        // address is 127.0.0.1.
        EXPECT_EQ(a->to_s(), text);
        // Cutting at the first colon is enough, as the accepted rows contain just one.
        EXPECT_EQ(a->host, text.substr(0, text.find(':')));
        EXPECT_EQ(a->sockaddr().sin_family, AF_INET);
        EXPECT_EQ(ntohs(a->sockaddr().sin_port), c.port);
        char ip[INET_ADDRSTRLEN];
        ASSERT_NE(inet_ntop(AF_INET, &a->sockaddr().sin_addr, ip, sizeof(ip)), nullptr);
        EXPECT_STREQ(ip, c.ip);
        const unsigned char zero[8] = {};
        // The padding must be zero, because other tests compare whole socket addresses with
        // memcmp.
        EXPECT_EQ(memcmp(a->sockaddr().sin_zero, zero, sizeof(zero)), 0);
    }
}

TEST(InetAddress, FromHostAndPort) {
    // The leading blank is dropped before the host is parsed, so it does not show in to_s either.
    const auto a = InetAddress::from(std::string_view(" 127.0.0.1"), 5000);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->to_s(), "127.0.0.1:5000");
    EXPECT_EQ(ntohs(a->sockaddr().sin_port), 5000);
    EXPECT_FALSE(InetAddress::from(std::string_view("localhost"), 5000).has_value());
    EXPECT_FALSE(InetAddress::from(std::string_view(""), 5000).has_value());
}

// "80" and "080" are the same port in binary but different texts, so the two addresses are
// unequal. Code that needs to know whether two addresses reach the same peer must compare the
// socket addresses instead.
TEST(InetAddress, EqualityComparesTextsNotSocketAddresses) {
    const auto a = InetAddress::from(std::string_view("10.0.0.1:80"));
    const auto b = InetAddress::from(std::string_view("10.0.0.1:080"));
    const auto c = InetAddress::from(std::string_view("10.0.0.1:80"));
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(memcmp(&a->sockaddr(), &b->sockaddr(), sizeof(sockaddr_in)), 0);
    EXPECT_NE(*a, *b);
    EXPECT_FALSE(*a == *b);
    EXPECT_EQ(*a, *c);

    // Same text, different socket addresses: still equal.
    InetAddress d = *a;
    // Changing the binary port leaves the text at 80, so the two still compare equal.
    d.sockaddr().sin_port = htons(81);
    EXPECT_EQ(*a, d);
}

TEST(InetAddress, FromIpv4SocketAddress) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(40000);
    inet_pton(AF_INET, "192.168.1.20", &sa.sin_addr);
    const auto a = InetAddress::from(reinterpret_cast<const sockaddr&>(sa));
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->host, "192.168.1.20");
    EXPECT_EQ(a->port_str, "40000");
    EXPECT_EQ(a->port, 40000);
    EXPECT_EQ(memcmp(&a->sockaddr(), &sa, sizeof(sa)), 0);
}

TEST(InetAddress, FromIpv6SocketAddressGivesItsText) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(6000);
    inet_pton(AF_INET6, "fe80::1", &sa.sin6_addr);
    const auto a = InetAddress::from(reinterpret_cast<const sockaddr&>(sa));
    ASSERT_TRUE(a.has_value());
    // The IPv6 host is joined to the port without brackets, so this text cannot be split again at
    // its first colon.
    EXPECT_EQ(a->to_s(), "fe80::1:6000");
    EXPECT_EQ(a->port, 6000);
    // sockaddr() is a sockaddr_in of 16 bytes and a sockaddr_in6 is longer, so just the leading
    // part that fits is compared.
    EXPECT_EQ(memcmp(&a->sockaddr(), &sa, 16), 0);
}

// A family other than IPv4 or IPv6 has no host and port to give, so the result is empty.
TEST(InetAddress, FromUnixSocketAddressIsEmpty) {
    sockaddr_un su{};
    su.sun_family = AF_UNIX;
    strcpy(su.sun_path, "/tmp/x");
    EXPECT_FALSE(InetAddress::from(reinterpret_cast<const sockaddr&>(su)).has_value());
}

// A host text is judged as the resolver reads it, in every spelling of an
// address, not only the dotted quad; a name is left to its lookup.
TEST(NotAPeerHost, EverySpellingOfAnAddress) {
    struct Case {
        const char* host;
        const char* why;  // null: a peer may have it
    };
    const Case cases[] = {
        {"0.0.0.0", "the unset address"},
        {"0", "the unset address"},
        {"0x0", "the unset address"},
        {"00", "the unset address"},
        {"0.0", "the unset address"},
        {"0.66051", "an address of 0.0.0.0/8, which names no host"},
        {"255.255.255.255", "the broadcast address"},
        {"4294967295", "the broadcast address"},
        {"0xffffffff", "the broadcast address"},
        {"037777777777", "the broadcast address"},
        {"127.16777215", "the loopback network's broadcast address"},
        {"0xe0.1", "a multicast group"},
        {"3758096385", "a multicast group"},
        {"[::]", "the unset address"},
        {"::", "the unset address"},
        {"[0:0:0:0:0:0:0:0]", "the unset address"},
        {"[ff02::1]", "a multicast group"},
        {"[::ffff:0.0.0.0]", "the unset address"},
        {"[::ffff:255.255.255.255]", "the broadcast address"},
        {"[::ffff:239.1.1.1]", "a multicast group"},
        // A peer's address, in any spelling, and names.
        {"127.0.0.1", nullptr},
        {"127.1", nullptr},
        {"0x7f.1", nullptr},
        {"0177.0.0.1", nullptr},
        {"10.0.0.9", nullptr},
        {"[::1]", nullptr},
        {"[2001:db8::1]", nullptr},
        {"[::ffff:10.0.0.9]", nullptr},
        {"ground.example", nullptr},
        {"localhost", nullptr},
        {"4294967296", nullptr},
        {"999.1.1.1", nullptr},
        {"[not-an-address]", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        const char* why = not_a_peer_host(c.host);
        // EXPECT_STREQ accepts null on both sides, and null against a text fails, so rows without
        // a reason are checked too.
        EXPECT_STREQ(why, c.why);

        // The resolver's own reading of a numeric host gives the same answer.
        std::string text = c.host;
        // getaddrinfo takes an IPv6 address without the brackets.
        if (text.size() >= 2 && text.front() == '[') {
            text = text.substr(1, text.size() - 2);
        }
        addrinfo hints{};
        // This flag forbids a name lookup, so the test needs no network and a name fails at once.
        hints.ai_flags = AI_NUMERICHOST;
        hints.ai_family = AF_UNSPEC;
        addrinfo* list = nullptr;
        if (getaddrinfo(text.c_str(), nullptr, &hints, &list) != 0) {
            EXPECT_EQ(why, nullptr) << "the resolver takes it for a name";
            continue;
        }
        ASSERT_NE(list, nullptr);
        const char* resolved = nullptr;
        // The address bytes are in network order, first octet first, which is the order the
        // byte-wise checks are given.
        if (list->ai_family == AF_INET) {
            resolved = orvanta::not_a_peer_address(
                reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr));
        } else {
            resolved =
                orvanta::not_a_peer_address6(reinterpret_cast<const sockaddr_in6*>(list->ai_addr)->sin6_addr.s6_addr);
        }
        freeaddrinfo(list);
        EXPECT_STREQ(why, resolved);
    }
}

// The zero family is what a UDP device relies on to tell that no destination was set: its
// has_destination asks for AF_INET.
TEST(InetAddress, DefaultIsEmpty) {
    const InetAddress a;
    EXPECT_EQ(a.to_s(), ":");
    EXPECT_EQ(a.sockaddr().sin_family, 0);
}

}  // namespace
