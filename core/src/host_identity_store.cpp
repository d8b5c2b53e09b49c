/*
 * Keeps one host identity as a protected item and moves an older legacy item into that form. The
 * storage itself is a set of four replaceable operations that report status numbers; the class
 * turns those into HostIdentityStoreError. Writes are followed by a read back of the protected
 * item, and a legacy item is deleted only after the protected one has been read back without user
 * interaction. The operations built here store each item as a file in one folder.
 */
#include "corvane/core/host_identity_store.hpp"

#include <algorithm>
#include <utility>

#include "corvane/core/sentences.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/localization.hpp"
#include "corvane/platform/uuid.hpp"

namespace corvane::core {
namespace {

constexpr std::string_view identityAccount = "primary";
// An identity is a few hundred bytes; anything far larger is not one of ours.
constexpr std::size_t maxItemBytes = 64 * 1024;

std::string errorSentence(HostIdentityStoreError::Kind kind, std::int32_t status) {
    using Kind = HostIdentityStoreError::Kind;
    switch (kind) {
        case Kind::keychain:
            return localized(sentences::table, sentences::identityStoreFailed,
                             static_cast<std::int64_t>(status));
        case Kind::notFound:
            return localized(sentences::table, sentences::identityNotFound);
        case Kind::preparationRequired:
            return localized(sentences::table, sentences::identityPreparationRequired);
        case Kind::identityAlreadyExists:
            return localized(sentences::table, sentences::identityAlreadyExists);
        case Kind::invalidItem:
            return localized(sentences::table, sentences::identityInvalid);
        case Kind::migrationVerificationFailed:
            return localized(sentences::table, sentences::identityMigrationUnverified);
    }
    return {};
}

bool equalBytes(ByteView a, ByteView b) {
    return std::ranges::equal(a, b);
}

// Item names become file names: only these characters, so no name can reach another folder.
bool safeNamePart(std::string_view part) {
    // A leading dot is refused, which rules out "." and "..". Spaces are refused as well, because
    // itemPath uses them as separators.
    return !part.empty() && part.front() != '.' && std::ranges::all_of(part, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '-' || c == '_';
    });
}

std::optional<std::filesystem::path> itemPath(const std::filesystem::path& folder,
                                              const KeychainQuery& query) {
    if (!safeNamePart(query.service) || !safeNamePart(query.account)) return std::nullopt;
    // The access group counts only for protected items; a legacy query may leave it empty.
    if (query.protectedItem && !safeNamePart(query.accessGroup)) return std::nullopt;
    // No part can contain a space, so different queries cannot join into the same name. Service
    // "host" and account "primary" give "legacy host primary".
    const std::string name = query.protectedItem ? "protected " + query.accessGroup + " " +
                                                       query.service + " " + query.account
                                                 : "legacy " + query.service + " " + query.account;
    return folder / name;
}

std::int32_t statusOf(const files::FileError& error) {
    return error.kind() == files::FileErrorKind::notFound ? keychainItemNotFound
                                                          : keychainOperationFailed;
}

}  // namespace

// The status is kept only for the keychain kind; for the others it reads 0 whatever was passed.
HostIdentityStoreError::HostIdentityStoreError(Kind kind, std::int32_t status)
    : std::runtime_error(errorSentence(kind, status)),
      kind_(kind),
      status_(kind == Kind::keychain ? status : 0) {}

HostIdentityStore::Operations HostIdentityStore::Operations::system() {
    return fileStore(files::dataFolder() / "Keychain");
}

// Builds the four operations over plain files. Each lambda holds its own copy of the folder path,
// so they stay usable after this call returns. File errors are turned into status numbers inside,
// and the query's interactionAllowed has no effect here.
HostIdentityStore::Operations HostIdentityStore::Operations::fileStore(
    std::filesystem::path folder) {
    Operations operations;
    operations.read = [folder](const KeychainQuery& query, SecureBuffer& bytes) -> std::int32_t {
        const auto path = itemPath(folder, query);
        if (!path) return keychainOperationFailed;
        try {
            Bytes stored = files::readFileBounded(*path, maxItemBytes);
            bytes = SecureBuffer(ByteView(stored));
            // The ordinary buffer is wiped once the secure one has its contents, so the identity
            // does not linger in freed memory.
            secureZero(stored.data(), stored.size());
            return 0;
        } catch (const files::FileError& error) {
            return statusOf(error);
        }
    };
    operations.add = [folder](const KeychainQuery& query, ByteView bytes) -> std::int32_t {
        const auto path = itemPath(folder, query);
        if (!path) return keychainOperationFailed;
        try {
            files::createFolders(folder, {}, 0700);
            // Written whole beside the item, then moved in without replacing anything there.
            const std::filesystem::path staged =
                folder / ("." + path->filename().string() + "." + Uuid::random().text());
            files::writeFileAtomically(staged, bytes);
            try {
                // The move itself decides whether the item exists. A separate check beforehand
                // would let two adds both believe they were first.
                files::moveNoReplace(staged, *path);
            } catch (const files::FileError& error) {
                // The staged file holds the identity too, so it must not stay behind. If removing
                // it throws, the outer handler reports keychainOperationFailed.
                files::removeFile(staged);
                return error.kind() == files::FileErrorKind::exists ? keychainDuplicateItem
                                                                    : keychainOperationFailed;
            }
            return 0;
        } catch (const files::FileError&) {
            return keychainOperationFailed;
        }
    };
    operations.update = [folder](const KeychainQuery& query, ByteView bytes) -> std::int32_t {
        const auto path = itemPath(folder, query);
        if (!path) return keychainOperationFailed;
        try {
            // Update must not create an item: the atomic write would do so if nothing were there.
            if (!files::exists(*path)) return keychainItemNotFound;
            files::writeFileAtomically(*path, bytes);
            return 0;
        } catch (const files::FileError& error) {
            return statusOf(error);
        }
    };
    operations.remove = [folder](const KeychainQuery& query) -> std::int32_t {
        const auto path = itemPath(folder, query);
        if (!path) return keychainOperationFailed;
        try {
            return files::removeFile(*path) ? 0 : keychainItemNotFound;
        } catch (const files::FileError& error) {
            return statusOf(error);
        }
    };
    return operations;
}

HostIdentityStore::HostIdentityStore(std::string service, std::string accessGroup,
                                     Operations operations)
    : service_(std::move(service)),
      accessGroup_(std::move(accessGroup)),
      operations_(std::move(operations)) {}

KeychainQuery HostIdentityStore::query(bool protectedItem, bool interactionAllowed) const {
    return {protectedItem, service_, std::string(identityAccount),
            protectedItem ? accessGroup_ : std::string(), interactionAllowed};
}

// Turns a status into an error or the bytes. An item that is present but empty counts as invalid,
// so callers receive at least one byte.
SecureBuffer HostIdentityStore::read(bool protectedItem, bool interactionAllowed) const {
    SecureBuffer bytes;
    const std::int32_t status = operations_.read(query(protectedItem, interactionAllowed), bytes);
    using Kind = HostIdentityStoreError::Kind;
    if (status == keychainItemNotFound) throw HostIdentityStoreError(Kind::notFound);
    if (status != 0) throw HostIdentityStoreError(Kind::keychain, status);
    if (bytes.empty()) throw HostIdentityStoreError(Kind::invalidItem);
    return bytes;
}

// Reads the protected item where it is expected to exist, so absence means a failed verification.
// Keeping notFound apart matters in prepareAccess, where that kind starts the migration from the
// legacy item.
SecureBuffer HostIdentityStore::verificationRead(bool interactionAllowed) const {
    try {
        return read(true, interactionAllowed);
    } catch (const HostIdentityStoreError& error) {
        if (error.kind() == HostIdentityStoreError::Kind::notFound)
            throw HostIdentityStoreError(HostIdentityStoreError::Kind::migrationVerificationFailed);
        throw;
    }
}

// Reads with interaction forbidden, the same way load does, so success shows that a later load
// needs no prompt.
void HostIdentityStore::verifyReadable(ByteView expected) const {
    const SecureBuffer readBack = verificationRead(false);
    if (!equalBytes(readBack.view(), expected))
        throw HostIdentityStoreError(HostIdentityStoreError::Kind::migrationVerificationFailed);
}

// An absent item counts as deleted, so this can be repeated.
void HostIdentityStore::deleteLegacy(bool interactionAllowed) const {
    const std::int32_t status = operations_.remove(query(false, interactionAllowed));
    if (status != 0 && status != keychainItemNotFound)
        throw HostIdentityStoreError(HostIdentityStoreError::Kind::keychain, status);
}

// Looks only at the protected item. While the identity exists just as a legacy item, this throws
// notFound until prepareAccess has moved it.
SecureBuffer HostIdentityStore::load() const {
    return read(true, false);
}

// The one path that lets the operations interact with the user. It first tries the protected item,
// then the legacy one, and returns missing when neither exists. It can be run again after a
// failure, since the legacy item is removed last.
HostIdentityStore::PreparationResult HostIdentityStore::prepareAccess() const {
    using Kind = HostIdentityStoreError::Kind;
    constexpr bool withInterface = true;
    try {
        const SecureBuffer stored = read(true, withInterface);
        verifyReadable(stored.view());
        deleteLegacy(withInterface);
        return PreparationResult::existing;
    } catch (const HostIdentityStoreError& error) {
        // Only absence leads on to migration. Any other failure ends here, with no legacy bytes
        // copied over the protected item.
        if (error.kind() != Kind::notFound) throw;
    }
    SecureBuffer legacy;
    try {
        legacy = read(false, withInterface);
    } catch (const HostIdentityStoreError& error) {
        if (error.kind() == Kind::notFound) return PreparationResult::missing;
        throw;
    }
    // A duplicate means an item appeared since the read above. It is accepted for now, and the
    // comparison below decides whether it holds the same bytes.
    const std::int32_t status = operations_.add(query(true, withInterface), legacy.view());
    if (status != 0 && status != keychainDuplicateItem)
        throw HostIdentityStoreError(Kind::keychain, status);
    {
        // The copy is first read with interaction allowed, so that any prompt can be answered
        // here; verifyReadable then repeats the read without it.
        const SecureBuffer copied = verificationRead(withInterface);
        if (!equalBytes(copied.view(), legacy.view()))
            throw HostIdentityStoreError(Kind::migrationVerificationFailed);
    }
    verifyReadable(legacy.view());
    // Must come last: until both reads have matched, the legacy item may be the only good copy.
    deleteLegacy(withInterface);
    return PreparationResult::migrated;
}

void HostIdentityStore::save(ByteView bytes) const {
    using Kind = HostIdentityStoreError::Kind;
    if (bytes.empty()) throw HostIdentityStoreError(Kind::invalidItem);
    std::int32_t status = operations_.add(query(true, false), bytes);
    // Add comes first and update follows only on a duplicate, so both a first save and a
    // replacement work without asking beforehand.
    if (status == keychainDuplicateItem) status = operations_.update(query(true, false), bytes);
    if (status != 0) throw HostIdentityStoreError(Kind::keychain, status);
    verifyReadable(bytes);
}

// Stores the bytes only if no protected item exists, and returns what is stored. After a duplicate
// the result can differ from `bytes`, so callers must go on with the returned identity and not
// with the one they offered.
SecureBuffer HostIdentityStore::createIfAbsent(ByteView bytes) const {
    using Kind = HostIdentityStoreError::Kind;
    if (bytes.empty()) throw HostIdentityStoreError(Kind::invalidItem);
    const std::int32_t status = operations_.add(query(true, false), bytes);
    if (status != 0 && status != keychainDuplicateItem)
        throw HostIdentityStoreError(Kind::keychain, status);
    SecureBuffer stored = verificationRead(false);
    if (status == keychainDuplicateItem) return stored;  // the existing identity wins
    if (!equalBytes(stored.view(), bytes))
        throw HostIdentityStoreError(Kind::migrationVerificationFailed);  // `stored` is wiped
    return stored;
}

// Touches only the protected item and succeeds when it is already gone; a legacy item stays where
// it is.
void HostIdentityStore::remove() const {
    const std::int32_t status = operations_.remove(query(true, false));
    if (status != 0 && status != keychainItemNotFound)
        throw HostIdentityStoreError(HostIdentityStoreError::Kind::keychain, status);
}

}  // namespace corvane::core
