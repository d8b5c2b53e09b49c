// Codex's trust of the hooks this service's terminals pass Codex. Codex runs a hook only once its
// user trusted that exact hook, and a copy of the product that moved passes hooks of another path,
// which Codex then trusts no longer: every Codex terminal would open on Codex's review of hooks,
// and no turn would show on the phone. The service asks Codex once per start (the hook command's
// path is fixed for a run of the service), not per terminal. When Codex does not trust them and
// the owner's agreement at the agents step stands, the trust is recorded again as the app's setup
// records it; otherwise the service's Codex terminals say why on their first line.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "corvane/platform/user_defaults.hpp"

namespace corvane::service {

enum class CodexHookTrust {
    trusted,    // Codex trusts every hook a launch passes
    recorded,   // it did not, and the trust was recorded again with the owner's agreement
    untrusted,  // it does not, and the trust could not be recorded
    unknown,    // no Codex, or Codex could not tell
};

// What the check needs: the user's home folder and login environment (which find Codex and name
// its configuration folder), the command-line tool the hooks run, and the app's user defaults.
struct CodexHookTrustCheck {
    std::filesystem::path home;
    std::map<std::string, std::string> environment;
    std::filesystem::path helper;
    // When not -1, readable once the service stops: the check then ends its app-server at once.
    int stopDescriptor = -1;
};

// Asks Codex's own app-server whether it trusts the hooks a launch running `check.helper` passes,
// and records the trust again when it does not and `defaults` hold the owner's agreement with the
// integration on. Blocks for as long as Codex's app-server runs (seconds); never throws.
CodexHookTrust checkCodexHookTrust(const CodexHookTrustCheck& check, UserDefaults& defaults);

}  // namespace corvane::service
