/*
 * Checks an upload ticket store against a real temporary folder and a manual clock: what a grant
 * saves, when it is refused, how many bytes stay reserved and when a sweep removes a folder. The
 * fixture owns the free space and the permission that the store asks for through callbacks, so a
 * test changes a field and the next call sees it. State is read in two places, in the store's
 * memory through the cached ticket and on disk by parsing ticket.json again. Reopening builds a
 * second store over the same folder and sweeps at once, so whatever the tests expect afterwards
 * must have come from disk.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "corvane/platform/crypto.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/transport/upload_tickets.hpp"

namespace corvane::transport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The 64-bit operand keeps products such as 4 * ticketsGiB out of 32-bit arithmetic, where they
// would overflow.
constexpr std::uint64_t ticketsGiB = std::uint64_t{1} << 30;
const std::string ticketsPhone = "phone-controller";

// The number fills the last group as twelve uppercase hex digits, so 1 ends in 000000000001 and
// 128 in 000000000080. Tests also use the result as the ticket's folder name.
std::string ticketsID(int n) {
    return fmt::format("0F8E3A52-1B2C-4D5E-8F90-{:012X}", n);
}

// With the defaults a grant reserves 1100 bytes, the 1000 of the file plus the 100 of the gzip
// body. The reservation checks below rely on that sum.
FileUploadManifest ticketsManifest(int n, std::int64_t fileBytes = 1000) {
    FileUploadManifest manifest;
    manifest.id = ticketsID(n);
    manifest.kind = "clipboard";
    manifest.files = {{"a.txt", fileBytes, std::string(64, 'a')}};
    manifest.gzipBytes = 100;
    manifest.gzipSHA256 = std::string(64, 'b');
    return manifest;
}

// A ticket store in a fresh folder, on a manual clock, with the volume's free bytes set by the
// test.
struct TicketsFixture {
    ManualClock clock;
    fs::path root;
    std::optional<std::uint64_t> free = 100 * ticketsGiB;
    bool allowed = true;
    // Declared last, so it is destroyed before the clock and the fields that its callbacks read.
    std::unique_ptr<UploadTicketStore> store;

    TicketsFixture() {
        // mkdtemp replaces the six trailing X characters in place, so the name must be a writable
        // string and is copied to root afterwards.
        std::string name = (fs::temp_directory_path() / "corvane-tickets-XXXXXX").string();
        EXPECT_NE(::mkdtemp(name.data()), nullptr);
        root = name;
        reopen();
    }
    ~TicketsFixture() { fs::remove_all(root); }

    // A store over the same folder, as after a restart.
    void reopen() {
        UploadTicketStoreOptions options;
        options.root = root;
        options.port = 4242;
        // The callbacks capture this, so the fixture has to stay at its address for as long as the
        // store lives.
        options.uploadAllowed = [this](std::string_view, std::string_view) { return allowed; };
        options.certificate = [] { return toBytes("certificate"); };
        options.freeBytes = [this] { return free; };
        // The new store is built before the assignment destroys the previous one, so for a moment
        // both exist over the same folder.
        store = std::make_unique<UploadTicketStore>(std::move(options), clock);
        store->sweep(clock.wallNow());
    }

    UploadTicketRecord onDisk(int n) {
        return readUploadTicket(root / ticketsID(n) / "ticket.json", ticketsID(n));
    }
};

// Joins code and message, as in "busy: upload already in progress", so that one comparison covers
// both. Exceptions of other types pass through to the test.
std::string ticketsFailure(const std::function<void()>& call) {
    try {
        call();
    } catch (const FileUploadError& error) {
        return error.code() + ": " + error.what();
    }
    return "no failure";
}

TEST(UploadTicketsTest, GrantIssuesATokenKeptOnlyAsItsDigest) {
    TicketsFixture f;
    FileUploadGrant first = f.store->grant(ticketsManifest(1), ticketsPhone);
    EXPECT_EQ(first.id, ticketsID(1));
    EXPECT_EQ(first.port, 4242);
    EXPECT_EQ(first.token.size(), 43u);
    EXPECT_EQ(asText(first.certificate), "certificate");
    UploadTicketRecord record = f.onDisk(1);
    EXPECT_EQ(record.tokenHash, sha256Hex(asBytes(first.token)));
    EXPECT_EQ(record.controllerID, ticketsPhone);
    // The record holds whole seconds since the epoch, so the expected time is truncated to seconds
    // as well. The clock has not moved since the grant.
    EXPECT_EQ(record.expires, std::chrono::duration_cast<std::chrono::seconds>(
                                  (f.clock.wallNow() + 30min).time_since_epoch())
                                  .count());
    // Searches the raw text and not the parsed record, so the token would be found under whatever
    // key it had been written.
    std::ifstream file(f.root / ticketsID(1) / "ticket.json");
    std::string text((std::istreambuf_iterator<char>(file)), {});
    EXPECT_EQ(text.find(first.token), std::string::npos);

    // A regrant replaces the token and keeps the body received so far.
    std::ofstream(f.root / ticketsID(1) / "body.gz") << "partial";
    FileUploadGrant second = f.store->grant(ticketsManifest(1), ticketsPhone);
    EXPECT_NE(second.token, first.token);
    // The file holds one digest, that of the latest grant, so the first token stops matching once
    // the regrant is saved.
    EXPECT_TRUE(uploadTokenMatches(f.onDisk(1), second.token));
    EXPECT_FALSE(uploadTokenMatches(f.onDisk(1), first.token));
    EXPECT_FALSE(uploadTokenMatches(f.onDisk(1), ""));
    EXPECT_TRUE(fs::exists(f.root / ticketsID(1) / "body.gz"));

    // A changed manifest starts the body again.
    f.store->grant(ticketsManifest(1, 2000), ticketsPhone);
    EXPECT_FALSE(fs::exists(f.root / ticketsID(1) / "body.gz"));
    EXPECT_EQ(f.onDisk(1).manifest.files[0].byteCount, 2000);
    UploadTicketRecord withoutToken = f.onDisk(1);
    withoutToken.tokenHash.clear();
    EXPECT_FALSE(uploadTokenMatches(withoutToken, second.token));
    // Three grants of one id count once, at the latest sizes: 2000 file bytes plus 100 gzip bytes.
    EXPECT_EQ(f.store->reservedBytes(), 2100u);
}

TEST(UploadTicketsTest, GrantsAreRefusedByTheTicketsState) {
    TicketsFixture f;
    f.store->grant(ticketsManifest(1), ticketsPhone);
    // This is the store's own object, not a copy: the states set on it below, without saving,
    // decide what the next grant answers.
    auto ticket = f.store->cached(ticketsID(1));
    ASSERT_TRUE(ticket);
    struct Case {
        const char* name;
        std::function<void(UploadTicket&)> state;
        FileUploadManifest manifest;
        std::string controller;
        std::string failure;
    };
    FileUploadResult accepted{true, std::nullopt, ""};
    FileUploadResult refused{false, std::nullopt, "try again"};
    const Case cases[] = {
        {"another phone", [](UploadTicket&) {}, ticketsManifest(1), "other",
         "identity-changed: upload controller changed"},
        {"receiving", [](UploadTicket& t) { t.uploadActive = true; }, ticketsManifest(1),
         ticketsPhone, "busy: upload already in progress"},
        {"handed off", [](UploadTicket& t) { t.record.handedOff = true; }, ticketsManifest(1),
         ticketsPhone, "busy: upload already in progress"},
        {"accepted", [&](UploadTicket& t) { t.record.result = accepted; }, ticketsManifest(1),
         ticketsPhone, "completed: upload already completed"},
        {"refused, not retryable",
         [&](UploadTicket& t) {
             // The hand-off flag is set here too, yet the answer is a conflict and not busy: a
             // recorded result decides before the flag does.
             t.record.result = refused;
             t.record.handedOff = true;
         },
         ticketsManifest(1), ticketsPhone, "conflict: rejected upload metadata changed"},
        {"retryable, changed",
         [&](UploadTicket& t) {
             t.record.result = refused;
             t.record.handedOff = true;
             t.record.retryableRejected = true;
         },
         ticketsManifest(1, 5), ticketsPhone, "conflict: rejected upload metadata changed"},
        {"retryable, result still returning",
         [&](UploadTicket& t) {
             t.record.result = refused;
             t.record.handedOff = true;
             t.record.retryableRejected = true;
             // The manifest is unchanged, so the active upload alone turns this retry away. The
             // next case leaves it inactive and is granted.
             t.uploadActive = true;
         },
         ticketsManifest(1), ticketsPhone, "busy: upload result is still being returned"},
        {"retryable, same manifest",
         [&](UploadTicket& t) {
             t.record.result = refused;
             t.record.handedOff = true;
             t.record.retryableRejected = true;
             t.reservationReleased = false;
         },
         ticketsManifest(1), ticketsPhone, "no failure"},
    };
    for (const auto& c : cases) {
        {
            // The inner block releases the mutex before grant runs on this same thread, which
            // leaves grant free to lock the ticket itself.
            std::lock_guard lock(ticket->mutex);
            // Undoes the previous case so that states do not add up. The granted case stands last
            // because the checks after the loop read what it saved.
            ticket->record.result.reset();
            ticket->record.handedOff = ticket->record.retryableRejected = false;
            ticket->uploadActive = false;
            c.state(*ticket);
        }
        EXPECT_EQ(ticketsFailure([&] { f.store->grant(c.manifest, c.controller); }), c.failure)
            << c.name;
    }
    // The retryable regrant cleared the result and its flags.
    EXPECT_FALSE(f.onDisk(1).result);
    EXPECT_FALSE(f.onDisk(1).handedOff);

    // The last case left a ticket that can be granted again, so this refusal comes from the
    // permission callback.
    f.allowed = false;
    EXPECT_EQ(ticketsFailure([&] { f.store->grant(ticketsManifest(1), ticketsPhone); }),
              "unavailable: file upload unavailable");
    // A fresh id, so that no state of an existing ticket can decide before the metadata is
    // checked.
    FileUploadManifest bad = ticketsManifest(2);
    bad.gzipBytes = 0;
    f.allowed = true;
    EXPECT_EQ(ticketsFailure([&] { f.store->grant(bad, ticketsPhone); }),
              "invalid: invalid upload metadata");
}

TEST(UploadTicketsTest, StorageLimitsRefuseGrantsAndLeaveNothingBehind) {
    struct QuotaCase {
        std::uint64_t free;
        std::uint64_t quota;
    };
    // With 100 GiB free the quota is the free space less 64 MiB. With 3 GiB free it is 8 GiB, more
    // than the volume has left, which is why free space is a separate check below.
    for (const auto& c : {QuotaCase{3 * ticketsGiB, 8 * ticketsGiB},
                          QuotaCase{100 * ticketsGiB, 100 * ticketsGiB - (64u << 20)}}) {
        TicketsFixture f;
        f.free = c.free;
        EXPECT_EQ(f.store->storageQuota(), c.quota);
    }

    TicketsFixture f;
    f.free = 3 * ticketsGiB;
    const auto fourGiB = static_cast<std::int64_t>(4 * ticketsGiB);
    // 4 GiB fits the 8 GiB quota but not the 3 GiB that are free.
    EXPECT_EQ(ticketsFailure([&] { f.store->grant(ticketsManifest(1, fourGiB), ticketsPhone); }),
              "quota: not enough free space for file upload");
    EXPECT_EQ(ticketsFailure([&] {
                  // 9 GiB exceeds both limits, and the message shows that the quota is compared
                  // first.
                  f.store->grant(ticketsManifest(2, static_cast<std::int64_t>(9 * ticketsGiB)),
                                 ticketsPhone);
              }),
              "quota: file upload storage is full");
    // Neither refusal kept a ticket or a reservation.
    EXPECT_FALSE(f.store->cached(ticketsID(1)));
    EXPECT_EQ(f.store->reservedBytes(), 0u);
    EXPECT_FALSE(fs::exists(f.root / ticketsID(1)));

    f.free = 100 * ticketsGiB;
    for (int n = 0; n < 128; ++n)
        f.store->grant(ticketsManifest(n), ticketsPhone);
    // The 128 tickets reserve just 140,800 bytes, so it is their number that refuses another one.
    EXPECT_EQ(ticketsFailure([&] { f.store->grant(ticketsManifest(128), ticketsPhone); }),
              "quota: file upload storage is full");
    EXPECT_EQ(f.store->reservedBytes(), 128u * 1100u);
}

TEST(UploadTicketsTest, SweepsDropExpiredAndUntrustedUploadsAndRestartsRebuildTheRest) {
    TicketsFixture f;
    for (int n = 1; n <= 4; ++n)
        f.store->grant(ticketsManifest(n), ticketsPhone);
    // 1: handed off without a result (the offer dies with the host); 2: completed, body kept;
    // 3: a ticket file of a foreign id; 4: a ticket file too long.
    for (int n : {1, 2}) {
        auto ticket = f.store->cached(ticketsID(n));
        // The lock spans the change and the save, so the file receives both fields from one
        // consistent record.
        std::lock_guard lock(ticket->mutex);
        ticket->record.handedOff = true;
        if (n == 2) ticket->record.result = FileUploadResult{true, std::nullopt, ""};
        f.store->save(*ticket);
        std::ofstream(f.root / ticketsID(n) / "file-0") << "data";
    }
    // The copy is well formed but names id 1 inside the folder of id 3.
    fs::copy_file(f.root / ticketsID(1) / "ticket.json", f.root / ticketsID(3) / "ticket.json",
                  fs::copy_options::overwrite_existing);
    // One byte more than 128 KiB.
    std::ofstream(f.root / ticketsID(4) / "ticket.json") << std::string(131073, ' ');
    fs::create_directory(f.root / "not-an-upload");

    f.reopen();
    EXPECT_FALSE(fs::exists(f.root / ticketsID(3)));
    EXPECT_FALSE(fs::exists(f.root / ticketsID(4)));
    EXPECT_TRUE(fs::exists(f.root / "not-an-upload"));
    // Clearing the flag makes the ticket grantable again, since a hand-off without a result is
    // answered with busy.
    EXPECT_FALSE(f.onDisk(1).handedOff);
    EXPECT_TRUE(fs::exists(f.root / ticketsID(1) / "file-0"));
    EXPECT_FALSE(fs::exists(f.root / ticketsID(2) / "file-0"));
    // Of the four tickets only the first still counts, with 1000 + 100 bytes.
    EXPECT_EQ(f.store->reservedBytes(), 1100u);  // the completed one holds none

    // Expired 1 s ago: swept unless its body is being received or its hand-off waits.
    f.clock.advance(30min + 1s);
    f.store->cached(ticketsID(1))->uploadActive = true;
    f.store->setPending(ticketsID(2), true);
    f.store->sweep(f.clock.wallNow());
    EXPECT_TRUE(fs::exists(f.root / ticketsID(1)));
    EXPECT_TRUE(fs::exists(f.root / ticketsID(2)));
    f.store->cached(ticketsID(1))->uploadActive = false;
    f.store->setPending(ticketsID(2), false);
    // Keeps the object alive after the store drops it. Code that still holds such a pointer can
    // tell from retired that the ticket is gone.
    auto held = f.store->cached(ticketsID(1));
    f.store->sweep(f.clock.wallNow());
    EXPECT_FALSE(fs::exists(f.root / ticketsID(1)));
    EXPECT_FALSE(fs::exists(f.root / ticketsID(2)));
    EXPECT_TRUE(held->retired);
    EXPECT_EQ(f.store->reservedBytes(), 0u);
}

TEST(UploadTicketsTest, TheSweeperRunsEveryMinuteOnTheStoresClock) {
    TicketsFixture f;
    f.store->grant(ticketsManifest(1), ticketsPhone);
    f.store->startSweeper();
    f.clock.advance(30min);  // due sweeps run, but the ticket is not yet past its expiry
    EXPECT_TRUE(fs::exists(f.root / ticketsID(1)));
    // Brings the clock to minute 31, where the next sweep finds the expiry passed. The check
    // follows directly, so the sweep has to be finished when advance returns.
    f.clock.advance(60s);
    EXPECT_FALSE(fs::exists(f.root / ticketsID(1)));
    f.store->grant(ticketsManifest(2), ticketsPhone);
    f.store->stopSweeper();
    // Ticket 2 was granted at minute 31 and expires at minute 61. The clock now reaches minute 63,
    // so a sweeper still running would have removed it.
    f.clock.advance(31min + 60s);
    EXPECT_TRUE(fs::exists(f.root / ticketsID(2)));
}

TEST(UploadTicketsTest, TicketFilesAreReadWithoutRegardToKeyCase) {
    TicketsFixture f;
    f.store->grant(ticketsManifest(1), ticketsPhone);
    std::string text = json::encode(f.onDisk(1));
    for (auto [from, to] : {std::pair{"\"controllerID\"", "\"CONTROLLERid\""},
                            std::pair{"\"expires\"", "\"Expires\""}}) {
        // If a key were absent, find would return npos and replace would throw, so the test cannot
        // pass with its keys unchanged.
        text.replace(text.find(from), std::string_view(from).size(), to);
    }
    std::ofstream(f.root / ticketsID(1) / "ticket.json", std::ios::trunc) << text;
    UploadTicketRecord record = f.onDisk(1);
    EXPECT_EQ(record.controllerID, ticketsPhone);
    EXPECT_GT(record.expires, 0);
}

}  // namespace
}  // namespace corvane::transport
