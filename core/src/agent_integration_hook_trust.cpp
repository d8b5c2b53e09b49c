/*
 * Records, checks and removes the trust entries that let Codex run the hooks of a launch, by
 * talking to Codex's own app-server. A change is tried on a scratch copy: ConfigurationCopy reads
 * config.toml, CopyServer starts Codex on the copy, entries and hooks are listed, the edits are
 * written as text, and the result is read back through the server before the copy replaces the
 * real file. HookTrustRecord carries from run to run which hashes were trusted and which entries
 * the installer wrote; an entry that is not the installer's is never replaced. Helpers throw on a
 * surprising answer, and the entry points turn that into a status or an absent value.
 */
#include "agent_integration_hook_trust.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "agent_integration_app_server.hpp"
#include "agent_integration_codex_text.hpp"
#include "agent_integration_copy.hpp"
#include "agent_integration_readers.hpp"
#include "agent_integration_registration.hpp"
#include "corvane/platform/json.hpp"

namespace corvane::core::agent_integration {
namespace {

namespace fs = std::filesystem;
namespace outcome = agent_integration_outcome;
using Environment = AgentIntegrationInstaller::Environment;

AgentIntegrationStatus hookStatus(AgentIntegrationOutcome outcome) {
    return AgentIntegrationStatus::make(std::string(hookTrustRecordKey), outcome);
}

// One failure for a malformed answer, an unusable list of overrides and an edit that did not take:
// each stops the work before the user's file is replaced.
[[noreturn]] void unexpectedAnswer() {
    throw Failure(Failure::Kind::command);
}

json::Value answerMember(json::Value object, std::string_view key) {
    if (!object.isObject()) unexpectedAnswer();
    std::optional<json::Value> found = object.find(key);
    if (!found) unexpectedAnswer();
    return *found;
}

std::string answerText(json::Value object, std::string_view key) {
    const json::Value value = answerMember(object, key);
    if (!value.isString()) unexpectedAnswer();
    return std::string(value.asString());
}

// Compares resolved paths, since one side may have its links followed and the other not, as with
// /tmp and /private/tmp on macOS. The last test of the error covers the second call; a path that
// cannot be resolved counts as different.
bool sameFilePath(const std::string& reported, const fs::path& expected) {
    std::error_code error;
    const fs::path wanted = fs::weakly_canonical(expected, error);
    return !error && fs::weakly_canonical(fs::path(reported), error) == wanted && !error;
}

// One hook as Codex lists it.
struct ListedHook {
    std::string key;
    std::string currentHash;
    std::string trustStatus;
};

// The hooks a launch passes, as Codex lists them for the home folder: those of the
// "sessionFlags" source, since the server was started with no other overrides than theirs.
// Each must be a command hook that runs `helper`.
std::vector<ListedHook> listedLaunchHooks(CodexAppServer& server, const fs::path& home,
                                          const std::string& helper) {
    // For a home of /home/u the parameters are {"cwds":["/home/u"]}; one folder asked for means
    // exactly one element in "data".
    std::string params;
    json::Writer writer(params);
    writer.beginObject();
    writer.key("cwds");
    writer.beginArray();
    writer.string(home.string());
    writer.endArray();
    writer.endObject();
    const json::Document answer = server.request("hooks/list", params);
    const json::Value data = answerMember(answer.root(), "data");
    if (!data.isArray() || data.size() != 1) unexpectedAnswer();
    const json::Value hooks = answerMember(data[0], "hooks");
    if (!hooks.isArray()) unexpectedAnswer();
    std::vector<ListedHook> listed;
    std::set<std::string> keys;
    for (std::size_t i = 0; i < hooks.size(); ++i) {
        const json::Value hook = hooks[i];
        if (answerText(hook, "source") != "sessionFlags") continue;
        // The helper's path may stand anywhere in the command, so arguments around it do no harm.
        // A launch hook that runs something else stops everything, so that no trust is written for
        // a foreign command.
        if (answerText(hook, "handlerType") != "command" ||
            answerText(hook, "command").find(helper) == std::string::npos)
            unexpectedAnswer();
        ListedHook each{answerText(hook, "key"), answerText(hook, "currentHash"),
                        answerText(hook, "trustStatus")};
        // Keys index the maps of entries and hashes, so a key listed twice could leave one hook's
        // hash standing for another's.
        if (each.key.empty() || each.currentHash.empty() || !keys.insert(each.key).second)
            unexpectedAnswer();
        listed.push_back(std::move(each));
    }
    return listed;
}

// A Codex app-server working on the scratch copy: the configuration folder its greeting names
// must be the scratch folder.
class CopyServer {
  public:
    CopyServer(const CommandRunner& runner, const ConfigurationCopy& work, const fs::path& codex,
               const std::vector<std::string>& overrides)
        : work_(work),
          server_(codex, overrides, environment(runner, work), runner.home(), runner.limits()) {
        const json::Document greeting =
            server_.request("initialize", R"({"clientInfo":{"name":"corvane","version":"1"}})");
        // Without this check a Codex that took its folder from elsewhere would list another
        // configuration, and the edits of the copy would be judged by the wrong file.
        if (!sameFilePath(answerText(greeting.root(), "codexHome"), work.folder()))
            unexpectedAnswer();
        server_.notify("initialized");
    }

    // The trust entries of the user's configuration (the copy): each key with its hash.
    std::map<std::string, std::string> trustEntries() {
        const json::Document answer = server_.request("config/read", R"({"includeLayers":true})");
        const json::Value layers = answerMember(answer.root(), "layers");
        if (!layers.isArray()) unexpectedAnswer();
        std::map<std::string, std::string> entries;
        for (std::size_t i = 0; i < layers.size(); ++i) {
            const json::Value layer = layers[i];
            const json::Value name = answerMember(layer, "name");
            // Only the user's layer is read: an entry from another layer is not in the copy, so it
            // could be neither replaced nor removed there.
            if (answerText(name, "type") != "user") continue;
            if (!sameFilePath(answerText(name, "file"), work_.copy())) unexpectedAnswer();
            const json::Value configuration = answerMember(layer, "config");
            if (!configuration.isObject()) unexpectedAnswer();
            const std::optional<json::Value> hooks = configuration.find("hooks");
            if (!hooks || !hooks->isObject()) return entries;
            const std::optional<json::Value> state = hooks->find("state");
            if (!state || !state->isObject()) return entries;
            for (const auto& [key, entry] : state->members()) {
                // An entry without a text "trusted_hash" is left out, so it counts as no entry to
                // the callers.
                if (!entry.isObject()) continue;
                const std::optional<json::Value> hash = entry.find("trusted_hash");
                if (hash && hash->isString()) entries.emplace(key, hash->asString());
            }
            return entries;
        }
        // No user layer: the copy holds no trust.
        return entries;
    }

    std::vector<ListedHook> launchHooks(const fs::path& home, const std::string& helper) {
        return listedLaunchHooks(server_, home, helper);
    }

    // Sets each key's trusted hash, or removes the key's entry for none, in the copy: as a table
    // of its own per key, edited as text so that every other byte of the file stays as it was.
    // The server reads the copy anew for each request, which is how the edit is checked.
    void write(const std::map<std::string, std::optional<std::string>>& edits) {
        // Starts from the file as first read, not from the copy's present text, so a second call
        // would drop the edits of the first; all edits go in one call.
        std::string text = work_.initial().value_or("");
        for (const auto& [key, hash] : edits) {
            const std::vector<std::string> path{"hooks", "state", key};
            text = codex_text::withoutTables(
                text, [&](const std::vector<std::string>& table) { return table == path; });
            // The old table is gone by now, so the append cannot define the same table twice,
            // which TOML forbids. With no hash the removal is the whole edit.
            if (hash)
                text = codex_text::withTableAppended(
                    text, {"[hooks.state." + codex_text::quoted(key) + "]",
                           "trusted_hash = " + codex_text::quoted(*hash)});
        }
        work_.writeCopy(text);
    }

  private:
    static Environment environment(const CommandRunner& runner, const ConfigurationCopy& work) {
        Environment environment = runner.environment();
        environment["CODEX_HOME"] = work.folder().string();
        return environment;
    }

    const ConfigurationCopy& work_;
    CodexAppServer server_;
};

bool readsTrusted(const ListedHook& hook) {
    return hook.trustStatus == "trusted" || hook.trustStatus == "managed";
}

std::optional<std::string> entryOf(const std::map<std::string, std::string>& map,
                                   const std::string& key) {
    auto entry = map.find(key);
    if (entry == map.end()) return std::nullopt;
    return entry->second;
}

// Records the trust of the launch's hooks; the record of what is trusted now.
HookTrustRecord recordTrust(const CommandRunner& runner, const fs::path& codex,
                            const HookTrustWish& wish, const std::optional<HookTrustRecord>& kept,
                            const fs::path& stateRoot) {
    // Every override is a "--config" pair naming a hook event.
    if (wish.launchHooks.empty() || wish.launchHooks.size() % 2 != 0) unexpectedAnswer();
    // The pairs are checked before Codex starts: {"--config", "hooks.A=…"} passes, while an
    // override of any other setting would have the trust worked out under a changed configuration.
    for (std::size_t i = 0; i < wish.launchHooks.size(); i += 2)
        if (wish.launchHooks[i] != "--config" || !wish.launchHooks[i + 1].starts_with("hooks."))
            unexpectedAnswer();
    const HookTrustRecord previous = kept.value_or(HookTrustRecord{});
    // An entry is the installer's while it still holds the hash the installer wrote.
    auto ours = [&](const std::string& key, const std::optional<std::string>& hash) {
        // Both tests count. A hook the user trusted is in `trusted` but not in `owned`; and if the
        // installer wrote h1 and the file now holds h2, someone changed the entry and it is no
        // longer ours.
        return hash && previous.owned.contains(key) && entryOf(previous.trusted, key) == hash;
    };

    // Named config.toml because Codex looks for that name in CODEX_HOME, which CopyServer points
    // at the scratch folder.
    const ConfigurationCopy work(runner,
                                 configurationFile("codex", runner.home(), runner.environment()),
                                 stateRoot, "config.toml");
    // Built afresh from what Codex lists, so a key no longer passed drops out, and one whose entry
    // changed hands loses its place in `owned`.
    HookTrustRecord now{wish.helper, {}, {}};
    {
        // The block ends the server's life before the copy is read back and put in place.
        CopyServer server(runner, work, codex, wish.launchHooks);
        const std::map<std::string, std::string> entries = server.trustEntries();
        const std::vector<ListedHook> hooks = server.launchHooks(runner.home(), wish.helper);
        // Ten override strings must list as five hooks; with fewer, a hook would stay untrusted
        // without notice.
        if (hooks.size() != wish.launchHooks.size() / 2) unexpectedAnswer();
        std::map<std::string, std::optional<std::string>> edits;
        for (const ListedHook& hook : hooks) {
            const std::optional<std::string> entry = entryOf(entries, hook.key);
            now.trusted.emplace(hook.key, hook.currentHash);
            if (readsTrusted(hook)) {
                // Already trusted, so nothing is written, but ownership is settled again: an entry
                // the user has since changed is kept in `trusted` only, and a later removal leaves
                // it alone.
                if (ours(hook.key, entry)) now.owned.insert(hook.key);
                continue;
            }
            // An entry for an earlier text of the hook is replaced when it is the installer's;
            // someone else's stays, and the user trusts the hook in Codex's own review.
            if (entry && !ours(hook.key, entry)) throw Failure(Failure::Kind::conflict);
            // Reached with no entry, or with the installer's own for an older hash: when it wrote
            // h1 and Codex now reports h2, the edit replaces h1 by h2.
            edits.emplace(hook.key, hook.currentHash);
            now.owned.insert(hook.key);
        }
        // The installer's entries of hooks a launch no longer passes go.
        for (const std::string& key : previous.owned)
            if (!now.trusted.contains(key) && ours(key, entryOf(entries, key)))
                edits.emplace(key, std::nullopt);
        // The file is left alone, yet the record may differ from the one kept, so it is returned
        // all the same.
        if (edits.empty()) return now;
        server.write(edits);
        const std::vector<ListedHook> relisted = server.launchHooks(runner.home(), wish.helper);
        if (relisted.size() != hooks.size()) unexpectedAnswer();
        // The hash must be the one listed first: a hook whose text changed in between has not been
        // confirmed. A key not seen before has no recorded hash and fails the same test.
        for (const ListedHook& hook : relisted)
            if (entryOf(now.trusted, hook.key) != hook.currentHash || !readsTrusted(hook))
                unexpectedAnswer();
        const std::map<std::string, std::string> after = server.trustEntries();
        // One comparison serves both kinds of edit: a written hash must read back equal, and a
        // removed key, whose hash is absent, must have no entry.
        for (const auto& [key, hash] : edits)
            if (entryOf(after, key) != hash) unexpectedAnswer();
    }
    work.putInPlace(work.result());
    return now;
}

// Removes the entries the installer wrote that still hold the hash it wrote.
void removeTrust(const CommandRunner& runner, const fs::path& codex, const HookTrustRecord& record,
                 const fs::path& stateRoot) {
    const ConfigurationCopy work(runner,
                                 configurationFile("codex", runner.home(), runner.environment()),
                                 stateRoot, "config.toml");
    {
        CopyServer server(runner, work, codex, {});
        const std::map<std::string, std::string> entries = server.trustEntries();
        std::map<std::string, std::optional<std::string>> edits;
        for (const std::string& key : record.owned) {
            const std::optional<std::string> entry = entryOf(entries, key);
            // If the installer wrote h1 and the user has since trusted h2, the two differ, so the
            // entry stays although its key is in `owned`.
            if (entry && entry == entryOf(record.trusted, key)) edits.emplace(key, std::nullopt);
        }
        if (edits.empty()) return;
        server.write(edits);
        const std::map<std::string, std::string> after = server.trustEntries();
        for (const auto& [key, hash] : edits)
            if (after.contains(key)) unexpectedAnswer();
    }
    work.putInPlace(work.result());
}

}  // namespace

std::optional<bool> codexTrustsLaunchHooks(const CommandRunner& runner, const fs::path& codex,
                                           const std::vector<std::string>& launchHooks,
                                           const std::string& helper) {
    // Without this an empty list could end in all_of over no hooks, which is true.
    if (launchHooks.empty() || launchHooks.size() % 2 != 0) return std::nullopt;
    try {
        // Uses the runner's environment unchanged, and so the configuration Codex really has, not
        // a copy.
        CodexAppServer server(codex, launchHooks, runner.environment(), runner.home(),
                              runner.limits());
        server.request("initialize", R"({"clientInfo":{"name":"corvane","version":"1"}})");
        server.notify("initialized");
        const std::vector<ListedHook> hooks = listedLaunchHooks(server, runner.home(), helper);
        // An unlisted hook gives no answer rather than false, as its trust is unknown.
        if (hooks.size() != launchHooks.size() / 2) return std::nullopt;
        return std::all_of(hooks.begin(), hooks.end(), readsTrusted);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<HookTrustRecord> readHookTrustRecord(std::string_view bytes) {
    try {
        const json::Document document = json::Document::parse(bytes);
        const json::Value root = document.root();
        HookTrustRecord record;
        record.helper = answerText(root, "helper");
        const json::Value trusted = answerMember(root, "trusted");
        if (!trusted.isObject()) return std::nullopt;
        for (const auto& [key, hash] : trusted.members()) {
            if (!hash.isString()) return std::nullopt;
            record.trusted.emplace(key, hash.asString());
        }
        const json::Value owned = answerMember(root, "owned");
        if (!owned.isArray()) return std::nullopt;
        for (std::size_t i = 0; i < owned.size(); ++i) {
            if (!owned[i].isString()) return std::nullopt;
            const std::string key(owned[i].asString());
            // Keeps `owned` within `trusted`: removeTrust needs the recorded hash of each owned
            // key to tell whether the entry is still the installer's.
            if (!record.trusted.contains(key)) return std::nullopt;
            record.owned.insert(key);
        }
        return record;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string writeHookTrustRecord(const HookTrustRecord& record) {
    std::string out;
    json::Writer writer(out);
    writer.beginObject();
    writer.key("helper");
    writer.string(record.helper);
    writer.key("owned");
    writer.beginArray();
    for (const std::string& key : record.owned)
        writer.string(key);
    writer.endArray();
    writer.key("trusted");
    writer.beginObject();
    for (const auto& [key, hash] : record.trusted) {
        writer.key(key);
        writer.string(hash);
    }
    writer.endObject();
    writer.endObject();
    return out;
}

std::optional<AgentIntegrationStatus> reconcileHookTrust(const CommandRunner& runner,
                                                         const fs::path& codex,
                                                         const HookTrustWish& wish,
                                                         std::optional<HookTrustRecord>& record,
                                                         const fs::path& stateRoot) {
    if (wish.enabled && wish.allowed) {
        try {
            // Assigned only once recordTrust has returned, so a throw leaves the former record for
            // the next try.
            record = recordTrust(runner, codex, wish, record, stateRoot);
            return hookStatus(outcome::hooksTrusted);
        } catch (const std::exception&) {
            return hookStatus(outcome::hooksNeedReview);
        }
    }
    if (!record) return std::nullopt;
    if (!record->owned.empty()) {
        try {
            removeTrust(runner, codex, *record, stateRoot);
        } catch (const std::exception&) {
            // The record stays, as it tells a later run which entries to take out.
            return hookStatus(outcome::hooksTrustKept);
        }
        record.reset();
        return hookStatus(outcome::hooksTrustRemoved);
    }
    // Only the user's own trust was seen: nothing to take out.
    record.reset();
    if (!wish.enabled) return hookStatus(outcome::integrationDisabled);
    return std::nullopt;
}

std::optional<AgentIntegrationStatus> inspectHookTrust(const CommandRunner& runner,
                                                       const std::optional<HookTrustRecord>& record,
                                                       const std::string& helper) {
    // A record for another helper says nothing about this one's hooks, and one with no hooks would
    // pass the loop below without a single test.
    if (!record || record->helper != helper || record->trusted.empty()) return std::nullopt;
    std::optional<std::string> bytes;
    try {
        bytes =
            runner.readOptional(configurationFile("codex", runner.home(), runner.environment()));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!bytes) return std::nullopt;
    const std::string text = decodeLossily(*bytes);
    // A plain text search, with no TOML reading and no server: one key or hash missing from the
    // text is enough to give none.
    for (const auto& [key, hash] : record->trusted)
        if (text.find(key) == std::string::npos || text.find(hash) == std::string::npos)
            return std::nullopt;
    return hookStatus(outcome::hooksTrusted);
}

}  // namespace corvane::core::agent_integration
