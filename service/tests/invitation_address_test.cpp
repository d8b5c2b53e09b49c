/*
 * Checks the private IPv4 test at the edges of its ranges, then holds a really chosen address to
 * it.
 */
#include <gtest/gtest.h>

#include "corvane/service/invitation_address.hpp"

namespace corvane::service {
namespace {

TEST(InvitationAddressTest, PrivateRangesAreExact) {
    for (const char* address : {"10.0.0.1", "10.255.255.255", "172.16.0.1", "172.31.255.254",
                                "192.168.0.1", "192.168.255.255"})
        EXPECT_TRUE(privateIpv4Address(address)) << address;
    // 172.15 and 172.32 lie just outside 172.16 to 172.31; loopback, link-local, IPv6, incomplete
    // and empty texts must fail too.
    for (const char* address :
         {"9.255.255.255", "11.0.0.1", "172.15.255.255", "172.32.0.1", "192.167.255.255",
          "192.169.0.1", "127.0.0.1", "169.254.1.1", "fd00::1", "10.0.0", ""})
        EXPECT_FALSE(privateIpv4Address(address)) << address;
    // No particular address is expected, only a consistent pair: without isPrivate it must be
    // exactly loopback.
    const InvitationAddress chosen = chooseInvitationAddress();
    EXPECT_TRUE(chosen.isPrivate ? privateIpv4Address(chosen.address)
                                 : chosen.address == "127.0.0.1")
        << chosen.address;
}

}  // namespace
}  // namespace corvane::service
