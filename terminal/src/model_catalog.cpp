/*
 * Finds Codex's cached model list and turns its JSON into the models that can be offered. The path
 * comes from the environment or the home folder; the bytes read from it are parsed, filtered to
 * listed entries, ordered by priority and cut to a maximum count. A catalog with the wrong
 * structure gives an empty list, while an entry with an unusable slug is merely passed over.
 */
#include "corvane/terminal/model_catalog.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "corvane/terminal/agent_options.hpp"
#include "unicode.hpp"

namespace corvane::terminal {
namespace {

// The largest value puts entries without a usable priority behind those with a smaller one.
constexpr std::int64_t unsortedPriority = std::numeric_limits<std::int64_t>::max();

// A missing member and one of another type both read as absent.
std::optional<std::string_view> stringMember(json::Value object, std::string_view key) {
    std::optional<json::Value> member = object.find(key);
    if (!member || !member->isString()) return std::nullopt;
    return member->asString();
}

// An integral number within the signed 64-bit range, however it is written (1, 1.0, 1e0).
std::int64_t priorityOf(json::Value entry) {
    std::optional<json::Value> priority = entry.find("priority");
    if (!priority) return unsortedPriority;
    switch (priority->kind()) {
        case json::Value::Kind::integer:
            try {
                return priority->asInt64();
            } catch (const json::DecodeError&) {
                return unsortedPriority;
            }
        case json::Value::Kind::floating: {
            // The range is tested before the cast, which is undefined for values outside it. 1.5
            // fails the trunc test, and so does NaN, being unequal to itself; infinity passes
            // trunc but fails the range.
            double value = priority->asDouble();
            // -2^63 is exact as a double; 2^63 is the first value past the range.
            if (value != std::trunc(value) || value < -9223372036854775808.0 ||
                value >= 9223372036854775808.0)
                return unsortedPriority;
            return static_cast<std::int64_t>(value);
        }
        default:
            return unsortedPriority;
    }
}

// An element that is not an object discards the whole list, while an object with a missing or
// invalid effort is just left out. The order of the file is kept.
std::vector<std::string> effortsOf(json::Value entry) {
    std::optional<json::Value> levels = entry.find("supported_reasoning_levels");
    if (!levels || !levels->isArray()) return {};
    std::vector<std::string> efforts;
    for (std::size_t i = 0; i < levels->size(); ++i) {
        json::Value level = (*levels)[i];
        if (!level.isObject()) return {};
        std::optional<std::string_view> effort = stringMember(level, "effort");
        if (effort && TerminalAgentOptions::validEffort(*effort)) efforts.emplace_back(*effort);
    }
    return efforts;
}

}  // namespace

std::string CodexModelCatalog::cacheFile(const std::map<std::string, std::string>& environment,
                                         std::string_view home) {
    auto codexHome = environment.find("CODEX_HOME");
    // CODEX_HOME counts only when it is an absolute path; a relative or empty value falls back to
    // .codex in the home folder.
    std::string folder = codexHome != environment.end() && codexHome->second.starts_with('/')
                             ? codexHome->second
                             : std::string(home) + "/.codex";
    // With this, /opt/codex and /opt/codex/ lead to the same file.
    if (!folder.ends_with('/')) folder += '/';
    return folder + "models_cache.json";
}

std::vector<TerminalAgentModel> CodexModelCatalog::models(ByteView cache) {
    std::optional<json::Document> document;
    try {
        document = json::Document::parse(asText(cache));
    } catch (const json::DecodeError&) {
        return {};
    }
    json::Value root = document->root();
    if (!root.isObject()) return {};
    std::optional<json::Value> entries = root.find("models");
    if (!entries || !entries->isArray()) return {};

    std::vector<std::pair<std::int64_t, json::Value>> listed;
    for (std::size_t i = 0; i < entries->size(); ++i) {
        json::Value entry = (*entries)[i];
        // One element that is not an object rejects the catalog, even if earlier entries were
        // good.
        if (!entry.isObject()) return {};
        if (stringMember(entry, "visibility") == "list")
            listed.emplace_back(priorityOf(entry), entry);
    }
    // The sort is stable, so entries of equal priority stay in file order.
    std::stable_sort(listed.begin(), listed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    std::vector<TerminalAgentModel> models;
    std::set<std::string, std::less<>> slugs;
    for (const auto& [priority, entry] : listed) {
        // The limit counts the models accepted, so entries skipped below use up no place.
        if (models.size() == maximumModels) break;
        std::optional<std::string_view> slug = stringMember(entry, "slug");
        // The entries are sorted by now, so of two with the same slug the one with the lower
        // priority number is kept.
        if (!slug || !TerminalAgentOptions::validModel(*slug) || slugs.contains(*slug)) continue;
        slugs.emplace(*slug);

        TerminalAgentModel model;
        model.slug = std::string(*slug);
        model.efforts = effortsOf(entry);
        std::optional<std::string_view> defaultEffort =
            stringMember(entry, "default_reasoning_level");
        // A default that is not among the accepted efforts is dropped, so a default that is set
        // can be found in the model's own list.
        if (defaultEffort && std::find(model.efforts.begin(), model.efforts.end(),
                                       *defaultEffort) != model.efforts.end())
            model.defaultEffort = std::string(*defaultEffort);
        std::optional<std::string_view> name = stringMember(entry, "display_name");
        // Without a display name the slug serves as the name, uncut.
        model.name = name ? unicode::firstCharacters(*name, maximumNameCharacters) : model.slug;
        if (std::optional<std::string_view> summary = stringMember(entry, "description"))
            model.summary = unicode::firstCharacters(*summary, maximumSummaryCharacters);
        models.push_back(std::move(model));
    }
    return models;
}

}  // namespace corvane::terminal
