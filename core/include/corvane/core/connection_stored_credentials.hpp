// Guards of the client's credential storage: credentials are separate secure items beside an
// index that lists them. A removal deletes the item before saving the index without it, so the
// index never loses an entry whose item still exists.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace corvane::core {

namespace IndexedCredentialRemoval {

// Removes the credential `id`: deletes the first item with that identifier, then saves `items`
// without every entry of it. Nothing happens for an unknown id. A failed delete leaves the index
// unsaved; both failures pass through.
template <typename T>
void remove(const std::string& id, const std::vector<T>& items,
            const std::function<std::string(const T&)>& identifier,
            const std::function<void(const std::vector<T>&)>& save,
            const std::function<void(const T&)>& deleteItem) {
    const T* found = nullptr;
    std::vector<T> remaining;
    for (const T& item : items) {
        if (identifier(item) != id)
            remaining.push_back(item);
        else if (found == nullptr)
            found = &item;
    }
    if (found == nullptr) return;
    deleteItem(*found);
    save(remaining);
}

// Removes every item in order, saving the index after each deletion. A failed delete keeps the
// item listed and the work goes on; the first such failure is thrown at the end. A failed save is
// thrown at once, leaving later items alone.
template <typename T>
void removeAll(const std::vector<T>& items, const std::function<std::string(const T&)>& identifier,
               const std::function<void(const std::vector<T>&)>& save,
               const std::function<void(const T&)>& deleteItem) {
    std::vector<T> remaining = items;
    std::exception_ptr firstDeleteFailure;
    for (const T& item : items) {
        const std::string id = identifier(item);
        std::vector<T> candidate;
        for (const T& kept : remaining) {
            if (identifier(kept) != id) candidate.push_back(kept);
        }
        try {
            deleteItem(item);
        } catch (...) {
            if (!firstDeleteFailure) firstDeleteFailure = std::current_exception();
            continue;
        }
        save(candidate);
        remaining = std::move(candidate);
    }
    if (firstDeleteFailure) std::rethrow_exception(firstDeleteFailure);
}

}  // namespace IndexedCredentialRemoval

namespace CredentialReadPolicy {

struct Signals {
    bool unlocked = false;
    bool applicationActive = false;
    bool protectedDataAvailable = false;
    bool needsSecureEnclave = false;
    bool secureEnclaveAvailable = false;
    bool operator==(const Signals&) const = default;
};

// Whether credentials may be read before the app becomes active: the device unlocked, the app not
// yet active, protected data available, and the Secure Enclave usable when it is needed.
constexpr bool readsBeforeActivation(const Signals& signals) {
    return signals.unlocked && !signals.applicationActive && signals.protectedDataAvailable &&
           (!signals.needsSecureEnclave || signals.secureEnclaveAvailable);
}

}  // namespace CredentialReadPolicy

}  // namespace corvane::core
