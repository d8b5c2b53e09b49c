/*
 * Runs an identity store against files in a temporary folder, which take the place of a keychain,
 * and checks how it loads, creates, replaces, removes and migrates one item. The fixture builds a
 * new store object on each keychain() call, so what passes from one step to the next is in the
 * files. Tests plant files to set up a state, act through the store, then look at the result or
 * the folder. A scripted set of operations replaces single steps where a chosen failure is needed.
 */
#include "corvane/core/host_identity_store.hpp"

#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <filesystem>
#include <string>
#include <vector>

#include "corvane/platform/files.hpp"
#include "crash_at.hpp"
#include "temp_folder.hpp"

namespace corvane::core {
namespace {

namespace fs = std::filesystem;
using Kind = HostIdentityStoreError::Kind;

constexpr const char* keychainService = "net.example.identity";
constexpr const char* keychainGroup = "TEAM.net.example.host";

ByteView textBytes(std::string_view text) {
    return asBytes(text);
}
std::string textOf(const SecureBuffer& bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

class KeychainFileStoreTest : public ::testing::Test {
  protected:
    fs::path folder() const { return temp.path() / "Keychain"; }
    // The name joins the kind, group, service and "primary" with spaces and must match what the
    // file store uses; otherwise planted files would not be found. The legacy name has no group.
    fs::path protectedFile() const {
        return folder() /
               (std::string("protected ") + keychainGroup + " " + keychainService + " primary");
    }
    fs::path legacyFile() const {
        return folder() / (std::string("legacy ") + keychainService + " primary");
    }
    // Creates the Keychain folder even when the path lies elsewhere, which the link test needs
    // before it can place its link.
    void storeFile(const fs::path& path, std::string_view contents) const {
        files::createFolders(folder(), {}, 0700);
        files::writeFileAtomically(path, contents);
    }
    std::string fileText(const fs::path& path) const {
        const Bytes bytes = files::readFileBounded(path, 4096);
        return std::string(bytes.begin(), bytes.end());
    }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        // A folder that does not exist counts as empty, so a test can ask for no files without
        // caring whether the folder was created.
        if (!fs::exists(folder())) return names;
        for (const auto& entry : fs::directory_iterator(folder()))
            names.push_back(entry.path().filename().string());
        return names;
    }
    HostIdentityStore keychain(HostIdentityStore::Operations operations) const {
        return HostIdentityStore(keychainService, keychainGroup, std::move(operations));
    }
    HostIdentityStore keychain() const {
        return keychain(HostIdentityStore::Operations::fileStore(folder()));
    }

    testing::TempFolder temp;
};

// Catches only the store's own error type; another exception leaves the helper and fails the test.
// Kinds without a status compare with 0.
void expectKeychainError(const auto& operation, Kind kind, std::int32_t status = 0) {
    try {
        operation();
        ADD_FAILURE() << "no error";
    } catch (const HostIdentityStoreError& error) {
        EXPECT_EQ(error, HostIdentityStoreError(kind, status)) << error.what();
    }
}

TEST_F(KeychainFileStoreTest, AnEmptyKeychainHasNothingAndPreparationWritesNothing) {
    expectKeychainError([&] { keychain().load(); }, Kind::notFound);
    EXPECT_EQ(keychain().prepareAccess(), HostIdentityStore::PreparationResult::missing);
    EXPECT_TRUE(entries().empty());
    EXPECT_NO_THROW(keychain().remove());
}

TEST_F(KeychainFileStoreTest, AnItemWithoutBytesIsInvalidNotMissing) {
    storeFile(protectedFile(), "");
    // Reported as notFound, an item with no bytes would look just like an empty keychain.
    expectKeychainError([&] { keychain().load(); }, Kind::invalidItem);
    expectKeychainError([&] { keychain().prepareAccess(); }, Kind::invalidItem);
}

TEST_F(KeychainFileStoreTest, PreparationMovesALegacyItemOverAndDropsALeftoverOne) {
    storeFile(legacyFile(), "old identity");
    EXPECT_EQ(keychain().prepareAccess(), HostIdentityStore::PreparationResult::migrated);
    EXPECT_EQ(textOf(keychain().load()), "old identity");
    EXPECT_FALSE(files::exists(legacyFile()));

    storeFile(legacyFile(), "stale copy");
    // With a protected item present, its bytes stay as they are and the leftover is deleted
    // without being copied over them.
    EXPECT_EQ(keychain().prepareAccess(), HostIdentityStore::PreparationResult::existing);
    EXPECT_FALSE(files::exists(legacyFile()));
    EXPECT_EQ(textOf(keychain().load()), "old identity");
}

TEST_F(KeychainFileStoreTest, WritesKeepAPresentIdentityUnlessSaving) {
    expectKeychainError([&] { keychain().createIfAbsent({}); }, Kind::invalidItem);
    expectKeychainError([&] { keychain().save({}); }, Kind::invalidItem);
    EXPECT_TRUE(entries().empty());

    EXPECT_EQ(textOf(keychain().createIfAbsent(textBytes("first"))), "first");
    // The call returns what is stored, not what was passed, so a caller must go on with the
    // returned bytes.
    EXPECT_EQ(textOf(keychain().createIfAbsent(textBytes("second"))), "first");
    // The mask keeps the nine permission bits; the file must be exactly 0600 and the folder 0700.
    // No file was planted in this test, so the store created both itself.
    EXPECT_EQ(fs::status(protectedFile()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(folder()).permissions() & fs::perms::all, fs::perms::owner_all);

    keychain().save(textBytes("third"));
    EXPECT_EQ(textOf(keychain().load()), "third");
    keychain().remove();
    expectKeychainError([&] { keychain().load(); }, Kind::notFound);
    EXPECT_TRUE(entries().empty());
}

TEST_F(KeychainFileStoreTest, ALinkInPlaceOfTheItemIsRefused) {
    storeFile(temp.path() / "elsewhere", "someone else's");
    fs::create_symlink(temp.path() / "elsewhere", protectedFile());
    // Following the link would read a foreign file on load and could overwrite it on save. Both
    // calls must fail, and the target's text is compared afterwards.
    expectKeychainError([&] { keychain().load(); }, Kind::keychain, keychainOperationFailed);
    expectKeychainError([&] { keychain().save(textBytes("new")); }, Kind::keychain,
                        keychainOperationFailed);
    EXPECT_EQ(fileText(temp.path() / "elsewhere"), "someone else's");
}

TEST_F(KeychainFileStoreTest, ACrashWhileWritingLeavesTheOldItemOrTheNewOne) {
    keychain().save(textBytes("old"));
    // The body runs in a process that is killed on reaching a rename call. Three calls are listed
    // because a C library may use one or another of them. At that moment the new bytes do not yet
    // have the item's name, so the old item must be intact.
    const auto update = testing_support::crashAt({SYS_rename, SYS_renameat, SYS_renameat2},
                                                 [&] { keychain().save(textBytes("new")); });
    if (update == testing_support::CrashOutcome::unavailable)
        GTEST_SKIP() << "seccomp filters are unavailable";
    ASSERT_EQ(update, testing_support::CrashOutcome::killed);
    EXPECT_EQ(textOf(keychain().load()), "old");

    keychain().remove();
    const auto add = testing_support::crashAt({SYS_rename, SYS_renameat, SYS_renameat2},
                                              [&] { keychain().createIfAbsent(textBytes("new")); });
    ASSERT_EQ(add, testing_support::CrashOutcome::killed);
    expectKeychainError([&] { keychain().load(); }, Kind::notFound);
    // Whatever the killed writer left behind must not block a new attempt or be taken for an item.
    EXPECT_EQ(textOf(keychain().createIfAbsent(textBytes("new"))), "new");
}

// A fake keychain over the file store that answers chosen statuses or reads back other bytes,
// for the failures a file store does not produce on its own.
struct ScriptedKeychainFake {
    explicit ScriptedKeychainFake(const fs::path& folder)
        : store(HostIdentityStore::Operations::fileStore(folder)) {}
    HostIdentityStore::Operations operations() {
        // Starts from a copy of the file operations, so those not replaced below still act on
        // files. The replacements capture this, so the fake must outlive the store that holds
        // them.
        HostIdentityStore::Operations operations = store;
        operations.read = [this](const KeychainQuery& query, SecureBuffer& bytes) {
            const std::int32_t status = store.read(query, bytes);
            // Only a successful read of the protected item is altered; legacy reads and error
            // statuses come through unchanged.
            if (status == 0 && query.protectedItem && !protectedReadBack.empty())
                bytes = SecureBuffer(asBytes(protectedReadBack));
            return status;
        };
        operations.update = [this](const KeychainQuery& query, ByteView bytes) {
            // A nonzero status is answered without touching the file; 0 passes the call on.
            return updateStatus != 0 ? updateStatus : store.update(query, bytes);
        };
        return operations;
    }
    HostIdentityStore::Operations store;
    std::string protectedReadBack;
    std::int32_t updateStatus = 0;
};

TEST_F(KeychainFileStoreTest, FailuresOfTheKeychainKeepTheLegacyItemAndNameTheirStatus) {
    ScriptedKeychainFake fake(folder());
    storeFile(legacyFile(), "legacy identity");
    // The protected copy now reads back different from the legacy bytes, so verification fails and
    // the legacy file must not be deleted.
    fake.protectedReadBack = "something else";
    expectKeychainError([&] { keychain(fake.operations()).prepareAccess(); },
                        Kind::migrationVerificationFailed);
    EXPECT_EQ(fileText(legacyFile()), "legacy identity");

    fake.protectedReadBack.clear();
    fake.updateStatus = keychainOperationFailed;
    // Written out without the helper because the text is compared: it must carry the status, -36
    // for keychainOperationFailed.
    try {
        keychain(fake.operations()).save(textBytes("replacement"));
        ADD_FAILURE() << "no error";
    } catch (const HostIdentityStoreError& error) {
        EXPECT_STREQ(error.what(), "Corvane could not use its identity store (-36).");
    }
}

TEST(HostIdentityStoreErrorTest, EachCaseHasItsSentence) {
    const std::vector<std::pair<HostIdentityStoreError, std::string>> cases = {
        {HostIdentityStoreError(Kind::keychain, -25308),
         "Corvane could not use its identity store (-25308)."},
        {HostIdentityStoreError(Kind::notFound), "Corvane has no stored host identity."},
        {HostIdentityStoreError(Kind::preparationRequired),
         "Prepare identity access in Corvane Settings before creating a new identity."},
        {HostIdentityStoreError(Kind::identityAlreadyExists),
         "A protected Corvane identity already exists and cannot be replaced by provisioning."},
        {HostIdentityStoreError(Kind::invalidItem), "The stored Corvane host identity is invalid."},
        {HostIdentityStoreError(Kind::migrationVerificationFailed),
         "The migrated host identity could not be verified. The original is retained."},
    };
    for (const auto& [error, sentence] : cases)
        EXPECT_EQ(error.what(), sentence);
}

}  // namespace
}  // namespace corvane::core
