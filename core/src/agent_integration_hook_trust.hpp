// Codex's trust of the hooks Corvane passes to each Codex launch. Codex runs a hook only once the
// user trusted its exact text, and keeps that trust in its config.toml as
// [hooks.state."<key>"] trusted_hash = "sha256:…", the key naming the hook's source, event and
// position. With the user's consent the installer records that trust, for exactly Corvane's own
// hooks, through Codex's app-server: it lists the hooks as a launch passes them, writes back for
// each the hash Codex itself reports, and lists them again to see each read "trusted". The write
// goes to a private copy that replaces the user's file only when it did not change meanwhile, and
// the trust comes out again on disconnect, leaving every other byte as it was.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent_integration_runner.hpp"
#include "corvane/core/agent_integration_status.hpp"

namespace corvane::core::agent_integration {

// The ownership record's key of what the installer keeps of this trust.
inline constexpr std::string_view hookTrustRecordKey = "codex-hooks";

// What the installer keeps of the trust, as one JSON text in the ownership record: the helper
// whose hooks were trusted, each hook's key with the hash Codex trusted it by when last
// confirmed, and the keys whose entries the installer wrote (the others are the user's own).
struct HookTrustRecord {
    std::string helper;
    std::map<std::string, std::string> trusted;
    std::set<std::string> owned;
    bool operator==(const HookTrustRecord&) const = default;
};
// The record of a JSON object with "helper" (a text), "trusted" (an object of texts) and "owned"
// (a list of texts naming keys of "trusted"); absent for anything else.
std::optional<HookTrustRecord> readHookTrustRecord(std::string_view text);
std::string writeHookTrustRecord(const HookTrustRecord& record);

// What the reconcile of the trust asks for.
struct HookTrustWish {
    bool enabled = false;  // the integration is on
    bool allowed = false;  // the user agreed that Codex runs Corvane's hooks without asking
    // The hook overrides of a launch ("--config", "hooks.<event>=…" pairs); empty when they could
    // not be made.
    std::vector<std::string> launchHooks;
    std::string helper;  // the tool the hooks run
};

// Brings Codex's trust of the hooks to the wish with the Codex program `codex`: recorded while the
// integration is on and the user allowed it, removed (only the entries the installer wrote and
// that Codex still holds unchanged) otherwise. Updates `record` (absent once nothing is kept) and
// gives the "codex-hooks" status, or none when there is nothing to tell. Never throws: a missing,
// failing or unexpectedly answering app-server, or a trust entry of someone else's at a hook's
// key, leaves the file and the record as they were.
std::optional<AgentIntegrationStatus> reconcileHookTrust(const CommandRunner& runner,
                                                         const std::filesystem::path& codex,
                                                         const HookTrustWish& wish,
                                                         std::optional<HookTrustRecord>& record,
                                                         const std::filesystem::path& stateRoot);

// Whether Codex, with the user's configuration as it stands, trusts each hook a launch passes
// (`launchHooks`, the "--config" pairs of hooks running `helper`), as its own app-server lists
// them: what decides whether Codex runs them or opens on its review of hooks. None when it cannot
// tell (no hooks given, an app-server that fails or answers unexpectedly). Runs Codex, changes
// nothing, never throws.
std::optional<bool> codexTrustsLaunchHooks(const CommandRunner& runner,
                                           const std::filesystem::path& codex,
                                           const std::vector<std::string>& launchHooks,
                                           const std::string& helper);

// Whether the trust is in place as far as the files tell, running nothing: the record's hooks
// are those of `helper` and Codex's config.toml still holds each of their keys and hashes. The
// "codex-hooks" status when it is; none otherwise.
std::optional<AgentIntegrationStatus> inspectHookTrust(const CommandRunner& runner,
                                                       const std::optional<HookTrustRecord>& record,
                                                       const std::string& helper);

}  // namespace corvane::core::agent_integration
