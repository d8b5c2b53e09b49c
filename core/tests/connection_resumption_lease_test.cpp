/*
 * Pins down the limits of three time rules: when a resumption lease is accepted and still valid,
 * how quick resume minutes are normalised and applied, and how long a parked session may still be
 * probed. Leases are built through one helper from fixed server and boot times, so a case changes
 * only what it is about. Most checks sit exactly on a limit or one step past it, because the rules
 * differ in whether the limit itself still counts.
 */
#include "corvane/core/connection_resumption_lease.hpp"

#include <gtest/gtest.h>

#include <string>

#include "corvane/platform/bytes.hpp"

namespace corvane::core::connection_resumption_lease_test {
namespace {

using namespace std::chrono_literals;

// Repeats one byte to get an id of a chosen length. With 0xfb, three bytes split into the six-bit
// values 62, 63, 47 and 59, and the first two are "-" and "_" in this alphabet.
std::string idOf(std::size_t bytes, std::uint8_t fill) {
    return base64UrlEncode(Bytes(bytes, fill));
}

// The two boot times differ by 200 ms so that a lease counted from the arrival instead of the
// request would show a wrong expiry.
const BootTime sent{24h};
const BootTime arrived = sent + 200ms;
constexpr std::int64_t serverNow = 1'700'000'000'000;

std::optional<ConnectionResumptionLease> lease(const std::string& id, std::int64_t expiresAfterMs,
                                               std::int64_t allowanceSeconds,
                                               BootTime received = arrived) {
    return ConnectionResumptionLease::make(id, serverNow, serverNow + expiresAfterMs,
                                           allowanceSeconds, received, sent);
}

TEST(ConnectionResumptionLeaseTest, RefusesIdsThatAreNotCanonicalThirtyTwoBytes) {
    const std::string canonical = idOf(32, 0xfb);  // bytes whose base64 has "-" and "_"
    ASSERT_NE(canonical.find_first_of("-_"), std::string::npos);
    EXPECT_TRUE(lease(canonical, 60'000, 60));
    std::string standard = canonical;
    for (char& c : standard)
        c = c == '-' ? '+' : c == '_' ? '/' : c;
    // One valid id is spoiled by padding or by the standard alphabet, and others are a byte too
    // short or too long, so a decoder that tolerates variants would fail here.
    for (const std::string& id :
         {canonical + "=", standard, idOf(31, 1), idOf(33, 1), std::string("not base64!")}) {
        EXPECT_FALSE(lease(id, 60'000, 60)) << id;
    }
}

TEST(ConnectionResumptionLeaseTest, ChecksTheAllowanceAndTheExpiry) {
    const std::string id = idOf(32, 7);
    struct Case {
        std::int64_t expiresAfterMs;
        std::int64_t allowance;
        bool accepted;
    };
    // The allowance must lie in 1 to 3600 seconds, and the server's expiry must be after its own
    // now but no further off than the allowance: with 60 s, 60,000 ms passes and 60,001 ms does
    // not.
    const Case cases[] = {
        {1'000, 0, false},  {1'000, 3601, false}, {1'000, 1, true}, {1'000, 3600, true},
        {60'000, 60, true}, {60'001, 60, false},  {0, 60, false},   {-5, 60, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lease(id, c.expiresAfterMs, c.allowance).has_value(), c.accepted)
            << c.expiresAfterMs << " ms, " << c.allowance << " s";
    }
    // The true difference is 2^64 - 1, too large for a signed 64-bit value, so it cannot be found
    // by plain subtraction.
    EXPECT_FALSE(ConnectionResumptionLease::make(id, INT64_MIN, INT64_MAX, 60, arrived, sent))
        << "far-apart times do not wrap into a short lease";
    EXPECT_FALSE(lease(id, 1'000, 60, sent + 1s)) << "used up on arrival";
}

// A lease ends at the earlier of its own expiry and the configured minutes after its proof, and
// both ends are exclusive. With 5 minutes it fails at exactly 5; with 60 the ten-minute expiry
// decides, and one nanosecond earlier still passes.
TEST(ConnectionResumptionLeaseTest, LastsUntilItsExpiryOrTheConfiguredMinutes) {
    const auto made = lease(idOf(32, 7), 600'000, 600);  // ten minutes from the request
    ASSERT_TRUE(made);
    EXPECT_EQ(made->expires, sent + 10min);
    EXPECT_EQ(made->proof, sent);
    EXPECT_TRUE(made->isValid(sent + 4min, 5));
    EXPECT_FALSE(made->isValid(sent + 5min, 5));
    EXPECT_TRUE(made->isValid(sent + 10min - 1ns, 60));
    EXPECT_FALSE(made->isValid(made->expires, 60));
    EXPECT_FALSE(made->isValid(sent, 0));
    EXPECT_FALSE(made->isValid(sent, -1));
}

// A missing or unsupported value becomes 10, while 0 is kept because it means off. Unlike the
// lease, the limit is inclusive here: exactly 10 minutes still resumes.
TEST(QuickResumePolicyTest, NormalisesMinutesAndAllowsUpToThem) {
    for (std::optional<int> odd : {std::optional<int>(), std::optional<int>(2),
                                   std::optional<int>(61), std::optional<int>(-5)}) {
        EXPECT_EQ(QuickResumePolicy::normalizedMinutes(odd), 10);
    }
    for (int kept : {0, 1, 5, 15, 30, 60})
        EXPECT_EQ(QuickResumePolicy::normalizedMinutes(kept), kept);
    EXPECT_TRUE(QuickResumePolicy::allowsResume(10min, 10));
    EXPECT_FALSE(QuickResumePolicy::allowsResume(10min + 1ns, 10));
    EXPECT_FALSE(QuickResumePolicy::allowsResume(-1ns, 10));
    EXPECT_FALSE(QuickResumePolicy::allowsResume(0s, 0));
}

// The lifetime is 5 s less than the host's idle limit, held to at most 595 s, and 25 s when no
// positive limit is given. A limit of 2 gives -3 s, which no elapsed time from zero up can be
// below. Probing needs an elapsed time strictly under the lifetime.
TEST(ParkedSessionPolicyTest, LifetimeAndProbe) {
    for (std::optional<std::int64_t> none :
         {std::optional<std::int64_t>(), std::optional<std::int64_t>(0),
          std::optional<std::int64_t>(-3)}) {
        EXPECT_EQ(ParkedSessionPolicy::lifetime(none), 25s);
    }
    EXPECT_EQ(ParkedSessionPolicy::lifetime(900), 595s);
    EXPECT_EQ(ParkedSessionPolicy::lifetime(60), 55s);
    EXPECT_EQ(ParkedSessionPolicy::lifetime(2), -3s);
    using ParkedSessionPolicy::shouldProbe;
    EXPECT_TRUE(shouldProbe(24900ms, 10, false, std::nullopt, false));
    EXPECT_FALSE(shouldProbe(25s, 10, false, std::nullopt, false));
    EXPECT_FALSE(shouldProbe(1s, 0, false, std::nullopt, false));
    EXPECT_FALSE(shouldProbe(-1s, 10, false, std::nullopt, false));
    EXPECT_FALSE(shouldProbe(1s, 10, true, std::nullopt, false));
    EXPECT_FALSE(shouldProbe(1s, 10, false, std::nullopt, true));
}

}  // namespace
}  // namespace corvane::core::connection_resumption_lease_test
