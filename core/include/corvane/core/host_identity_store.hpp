// Keeps the host identity, an opaque byte string, as one item of a keychain: the protected item
// under a fixed access group, and the legacy item an earlier build may have left, which the
// preparation step moves over and deletes only once the copy is proven. Every write is proven by
// reading it back. All keychain work goes through four replaceable operations; the system ones
// keep each item as a private file (see `Operations::system`).
//
// Every temporary copy of identity bytes read here is wiped before it is released; bytes returned
// to the caller are the caller's to wipe, which SecureBuffer does.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/secure_buffer.hpp"

namespace corvane::core {

// Keychain statuses: 0 is success.
inline constexpr std::int32_t keychainItemNotFound = -25300;
inline constexpr std::int32_t keychainDuplicateItem = -25299;
// Any other failure of the file store (an I/O error, a symbolic link in place of an item).
inline constexpr std::int32_t keychainOperationFailed = -36;

// Which item a keychain operation addresses, and how it may ask the user.
struct KeychainQuery {
    bool protectedItem = true;  // the data-protection item under `accessGroup`, else the legacy one
    std::string service;
    std::string account;
    std::string accessGroup;  // empty for the legacy item
    bool interactionAllowed = false;
};

class HostIdentityStoreError : public std::runtime_error {
  public:
    enum class Kind {
        keychain,
        notFound,
        preparationRequired,
        identityAlreadyExists,
        invalidItem,
        migrationVerificationFailed,
    };
    explicit HostIdentityStoreError(Kind kind, std::int32_t status = 0);
    Kind kind() const noexcept { return kind_; }
    std::int32_t status() const noexcept { return status_; }  // for `keychain`
    friend bool operator==(const HostIdentityStoreError& a, const HostIdentityStoreError& b) {
        return a.kind_ == b.kind_ && a.status_ == b.status_;
    }

  private:
    Kind kind_;
    std::int32_t status_;
};

class HostIdentityStore {
  public:
    struct Operations {
        // Status, and the item's bytes in `bytes` when found.
        std::function<std::int32_t(const KeychainQuery&, SecureBuffer& bytes)> read;
        // Adds the item; never replaces one (keychainDuplicateItem).
        std::function<std::int32_t(const KeychainQuery&, ByteView bytes)> add;
        // Replaces an existing item's bytes (keychainItemNotFound when there is none).
        std::function<std::int32_t(const KeychainQuery&, ByteView bytes)> update;
        std::function<std::int32_t(const KeychainQuery&)> remove;

        // A secret file store in files::dataFolder()/"Keychain" (0700): one 0600 file per item,
        // named by its kind (protected with its access group, or legacy), service and account.
        // Writes are atomic, reads refuse symbolic links, an addition never replaces a file. The
        // stored bytes are kept as the background service keeps its identity file. Nothing here
        // prompts, so a query's interaction flag is ignored.
        static Operations system();
        static Operations fileStore(std::filesystem::path folder);
    };

    enum class PreparationResult { existing, migrated, missing };

    HostIdentityStore(std::string service, std::string accessGroup, Operations operations);

    // The protected item, read without interaction.
    SecureBuffer load() const;
    // The one step that may ask the user: proves the item is readable without interaction and
    // migrates a legacy item where one is left.
    PreparationResult prepareAccess() const;
    // Stores the bytes, replacing the protected item.
    void save(ByteView bytes) const;
    // Stores the bytes unless a protected item exists, and returns what is stored: an identity
    // stored meanwhile by someone else wins.
    SecureBuffer createIfAbsent(ByteView bytes) const;
    // Deletes the protected item; nothing there counts as success.
    void remove() const;

    const std::string& service() const noexcept { return service_; }
    const std::string& accessGroup() const noexcept { return accessGroup_; }

  private:
    KeychainQuery query(bool protectedItem, bool interactionAllowed) const;
    SecureBuffer read(bool protectedItem, bool interactionAllowed) const;
    SecureBuffer verificationRead(bool interactionAllowed) const;
    void verifyReadable(ByteView expected) const;
    void deleteLegacy(bool interactionAllowed) const;

    std::string service_;
    std::string accessGroup_;
    Operations operations_;
};

}  // namespace corvane::core
