/*
 * Pins the text NormalizeCIDR returns and each of its three refusal messages. The accepted cases
 * show trimming, a /32 or /128 added to bare addresses, host bits kept, RFC 5952 shortening, and
 * IPv4-mapped input turned into IPv4 with 96 taken off its prefix. The refusal cases follow the
 * order of the checks: a bare text that is no address, then a bad prefix, then an unusable or too
 * wide network.
 */
#include <gtest/gtest.h>

#include "system/firewall.h"

namespace panel::system {
namespace {

TEST(NormalizeCIDR, AcceptedForms) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"203.0.113.7", "203.0.113.7/32"},
      {"  203.0.113.7\t", "203.0.113.7/32"},
      {"2001:DB8::1", "2001:db8::1/128"},
      {"10.1.2.3/8", "10.1.2.3/8"},  // host bits kept
      {"203.0.113.0/24", "203.0.113.0/24"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1/128"},  // first of two equal zero runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1/128"},  // a single zero group stays
      {"2001:db8::/48", "2001:db8::/48"},
      {"::ffff:203.0.113.7", "203.0.113.7/32"},  // IPv4-mapped counts as IPv4
      {"::ffff:203.0.113.0/120", "203.0.113.0/24"},
      {"::1.2.3.4", "::102:304/128"},
  };
  for (const auto& c : cases) {
    auto r = NormalizeCIDR(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().text;
    EXPECT_EQ(*r, c.want) << c.in;
  }
}

TEST(NormalizeCIDR, Refusals) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "\"\" ist keine IP-Adresse"},
      {"host.example", "\"host.example\" ist keine IP-Adresse"},
      {"203.0.113.07", "\"203.0.113.07\" ist keine IP-Adresse"},
      {"fe80::1%eth0", "\"fe80::1%eth0\" ist keine IP-Adresse"},
      {"a\"b\n", "\"a\\\"b\" ist keine IP-Adresse"},
      {"203.0.113.0/33", "\"203.0.113.0/33\" ist keine gültige Adresse mit Präfix"},
      {"203.0.113.0/", "\"203.0.113.0/\" ist keine gültige Adresse mit Präfix"},
      {"203.0.113.0/-1", "\"203.0.113.0/-1\" ist keine gültige Adresse mit Präfix"},
      {"2001:db8::/129", "\"2001:db8::/129\" ist keine gültige Adresse mit Präfix"},
      {" x/24 ", "\"x/24\" ist keine gültige Adresse mit Präfix"},
      {"10.0.0.0/4", "10.0.0.0/4 kann nicht als Adresse verwendet werden"},
      {"2001:db8::/32", "2001:db8::/32 kann nicht als Adresse verwendet werden"},
      {"127.0.0.1", "127.0.0.1/32 kann nicht als Adresse verwendet werden"},
      {"::", "::/128 kann nicht als Adresse verwendet werden"},
      {"::1", "::1/128 kann nicht als Adresse verwendet werden"},
      {"fe80::1", "fe80::1/128 kann nicht als Adresse verwendet werden"},
      {"169.254.1.1/16", "169.254.1.1/16 kann nicht als Adresse verwendet werden"},
      {"224.0.0.1", "224.0.0.1/32 kann nicht als Adresse verwendet werden"},
      {"ff02::1", "ff02::1/128 kann nicht als Adresse verwendet werden"},
      {"0.0.0.0/8", "0.0.0.0/8 kann nicht als Adresse verwendet werden"},
      {"::ffff:127.0.0.1", "127.0.0.1/32 kann nicht als Adresse verwendet werden"},
      // a mapped prefix shorter than 96 reaches beyond IPv4
      {"::ffff:203.0.113.7/64", "::ffff:203.0.113.7/64 kann nicht als Adresse verwendet werden"},
  };
  for (const auto& c : cases) {
    auto r = NormalizeCIDR(c.in);
    // *r is only evaluated when the assertion fails, that is when r holds a value.
    ASSERT_FALSE(r.has_value()) << c.in << " gave " << *r;
    EXPECT_EQ(r.error().text, c.want) << c.in;
  }
}

}  // namespace
}  // namespace panel::system
