// Decides when the host identity may be read from its keychain item and when a missing one may be
// made: only after an access preparation of this run found none. Copies it makes for itself are
// wiped when released; the bytes it returns are the caller's SecureBuffer.
#pragma once

#include <asio/awaitable.hpp>
#include <functional>

#include "corvane/core/host_identity_store.hpp"
#include "corvane/platform/secure_buffer.hpp"

namespace corvane::host {

class HostIdentityVault {
  public:
    using Generate = std::function<asio::awaitable<SecureBuffer>()>;
    HostIdentityVault(core::HostIdentityStore keychain, Generate generate);

    // Proves the item can be read without asking (migrating a legacy one) and allows a new
    // identity exactly when there is none. Throws HostIdentityStoreError.
    void prepareAccess();
    // The stored identity, or a new one when creating is allowed; HostIdentityStoreError
    // (preparationRequired when it is missing and not allowed) or the generator's error.
    asio::awaitable<SecureBuffer> loadOrCreate();

    const core::HostIdentityStore& keychain() const noexcept { return keychain_; }
    bool mayCreateIdentity() const noexcept { return mayCreateIdentity_; }

  private:
    core::HostIdentityStore keychain_;
    Generate generate_;
    bool mayCreateIdentity_ = false;
};

}  // namespace corvane::host
