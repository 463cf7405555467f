/*
 * Checks IP through literal tables and a few direct assertions: text goes through Parse and back
 * out of String, bytes go through FromBytes and As4, and parsed addresses are run through the
 * class predicates. The tests share no state and can run in any order. Parse carries much of the
 * weight, since the class table also builds its addresses with it, so a parsing fault can show up
 * in more than one test.
 */
#include "norvex/base/ip.h"

#include <gtest/gtest.h>

#include <string>

namespace norvex {
namespace {

TEST(IPTest, ParseAndStringMatchGo) {
  // Input and expected text are separate because String normalises: "::ffff:7f01:0203" holds the
  // bytes 7f 01 02 03 after the mapped prefix and so must print as 127.1.2.3.
  struct Case {
    const char* in;
    const char* want;  // nullptr: does not parse
  } cases[] = {
      {"127.0.1.2", "127.0.1.2"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"::ffff:127.1.2.3", "127.1.2.3"},
      {"::ffff:7f01:0203", "127.1.2.3"},
      {"0:0:0:0:0000:ffff:127.1.2.3", "127.1.2.3"},
      {"2001:4860:0:2001::68", "2001:4860:0:2001::68"},
      {"2001:4860:0000:2001:0000:0000:0000:0068", "2001:4860:0:2001::68"},
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:db8:0:1:0:1:0:1", "2001:db8:0:1:0:1:0:1"},  // single zero groups stay
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of two equal runs
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longer run
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"::1.2.3.4", "::102:304"},  // IPv4-compatible is IPv6, not IPv4
      {"fe80::1", "fe80::1"},

      {"", nullptr},
      {"127.001.002.003", nullptr},  // leading zeros
      {"-0.0.0.0", nullptr},
      {"0.-1.0.0", nullptr},
      {"127.0.0.256", nullptr},
      {"1.2.3", nullptr},
      {"1.2.3.4.5", nullptr},
      {" 1.2.3.4", nullptr},
      {"1.2.3.4 ", nullptr},
      {"127.0.0.1:80", nullptr},
      {"[::1]", nullptr},
      {"abc", nullptr},
      {"123:", nullptr},
      {"fe80::1%lo0", nullptr},
      {"a1:a2:a3:a4::b1:b2:b3:b4", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"12345::1", nullptr},
      {":::1", nullptr},
  };
  for (const auto& c : cases) {
    auto ip = IP::Parse(c.in);
    if (c.want == nullptr) {
      // The streamed message is evaluated only when the expectation fails, which is when ip holds
      // a value, so String is not called on an empty optional.
      EXPECT_FALSE(ip) << c.in << " parsed as " << ip->String();
      continue;
    }
    // ASSERT rather than EXPECT, because the next line dereferences ip; a failure here ends the
    // test and leaves the later rows unchecked.
    ASSERT_TRUE(ip) << c.in;
    EXPECT_EQ(ip->String(), c.want) << c.in;
  }
  EXPECT_FALSE(IP::Parse(std::string("1.2.3.4\0x", 9)));
}

TEST(IPTest, BytesAndTheMappedForm) {
  const uint8_t v4[] = {192, 0, 2, 1};
  auto a = IP::FromBytes(v4);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->Is4());
  // Equality compares all 16 bytes, so this holds only if the four-byte input was stored with the
  // mapped prefix.
  EXPECT_EQ(*a, *IP::Parse("::ffff:192.0.2.1"));
  // The outer parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(a->As4(), (std::array<uint8_t, 4>{192, 0, 2, 1}));
  EXPECT_EQ(*a, IP::V4(192, 0, 2, 1));
  EXPECT_FALSE(IP::Parse("2001:db8::1")->Is4());
  EXPECT_FALSE(IP::FromBytes(ByteView(v4, 3)));
  // All 16 bytes are zero, without the ffff of the mapped prefix, so this prints as IPv6 and not
  // as 0.0.0.0.
  EXPECT_EQ(IP().String(), "::");
}

// Every class of each address at once, so that a range that leaks into a neighbouring class
// shows. U unspecified, L loopback, P private, M multicast, I interface-local multicast,
// K link-local multicast, N link-local unicast, G global unicast, S shared address space,
// T this network.
TEST(IPTest, ClassesMatchGo) {
  struct Case {
    const char* ip;
    const char* classes;
  } cases[] = {
      {"0.0.0.0", "UT"},
      {"0.1.2.3", "GT"},
      {"::", "U"},
      {"127.0.0.1", "L"},
      {"127.255.255.254", "L"},
      {"::ffff:127.0.0.1", "L"},
      {"::1", "L"},
      {"::2", "G"},
      {"128.1.2.3", "G"},
      {"9.255.255.255", "G"},
      {"10.0.0.0", "PG"},
      {"10.255.255.255", "PG"},
      {"11.0.0.0", "G"},
      {"172.15.255.255", "G"},
      {"172.16.0.0", "PG"},
      {"172.31.255.255", "PG"},
      {"172.32.0.0", "G"},
      {"192.167.255.255", "G"},
      {"192.168.0.0", "PG"},
      {"192.168.255.255", "PG"},
      {"192.169.0.0", "G"},
      {"::ffff:192.168.1.20", "PG"},
      {"100.63.255.255", "G"},
      {"100.64.0.0", "GS"},
      {"100.127.255.255", "GS"},
      {"100.128.0.0", "G"},
      {"fbff:ffff::", "G"},
      {"fc00::", "PG"},
      {"fdff:ffff::", "PG"},
      {"fe00::", "G"},
      {"224.0.0.0", "MK"},
      {"224.0.0.251", "MK"},
      {"224.0.1.0", "M"},
      {"239.255.255.255", "M"},
      {"240.0.0.0", "G"},
      {"255.255.255.255", ""},
      {"ff00::", "M"},
      {"ff01::1", "MI"},
      {"ff02::fb", "MK"},
      {"ff12::1", "MK"},
      {"ff05::1", "M"},
      {"169.253.255.255", "G"},
      {"169.254.0.0", "N"},
      {"169.254.255.255", "N"},
      {"169.255.0.0", "G"},
      {"fe7f::", "G"},
      {"fe80::", "N"},
      {"febf::1", "N"},
      {"fec0::", "G"},
      {"203.0.113.7", "G"},
      {"2001:db8::1", "G"},
  };
  for (const auto& c : cases) {
    auto ip = IP::Parse(c.ip);
    ASSERT_TRUE(ip) << c.ip;
    std::string got;
    if (ip->IsUnspecified()) got += 'U';
    if (ip->IsLoopback()) got += 'L';
    if (ip->IsPrivate()) got += 'P';
    if (ip->IsMulticast()) got += 'M';
    if (ip->IsInterfaceLocalMulticast()) got += 'I';
    if (ip->IsLinkLocalMulticast()) got += 'K';
    if (ip->IsLinkLocalUnicast()) got += 'N';
    if (ip->IsGlobalUnicast()) got += 'G';
    if (ip->IsSharedAddressSpace()) got += 'S';
    if (ip->IsThisNetwork()) got += 'T';
    EXPECT_EQ(got, c.classes) << c.ip;
  }
}

}  // namespace
}  // namespace norvex
