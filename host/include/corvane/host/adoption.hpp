// The adoption record: the host app tells the background service which copy of the product it
// serves by writing "helper-adoption.json" ({"appPath","build","state":"adopted"}, compact,
// sorted keys, 0600) into the product data folder. Only an installed copy with a build adopts,
// and not in fixture runs or with recovery turned off.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "corvane/platform/json.hpp"
#include "corvane/platform/programs.hpp"

namespace corvane::host {

// The host app's identifier, which only the product's own app carries, and this build's number
// (both set by the build).
inline constexpr std::string_view hostAppIdentifier = CORVANE_HOST_IDENTIFIER;
inline constexpr std::string_view hostBuild = CORVANE_HOST_BUILD;
inline constexpr std::string_view adoptionRecordFileName = "helper-adoption.json";
// Larger stored files are not read as a record.
inline constexpr std::size_t maximumAdoptionRecordBytes = 65536;

using programs::isInstalled;

class HelperAdoptionRecordWriter {
  public:
    struct Record {
        std::string appPath;
        std::string build;
        std::string state;
        bool operator==(const Record&) const = default;
        static constexpr bool jsonSortedKeys = true;
        static constexpr auto jsonFields() {
            return std::tuple{json::field("appPath", &Record::appPath),
                              json::field("build", &Record::build),
                              json::field("state", &Record::state)};
        }
    };

    enum class Skip { fixture, recoveryDisabled, otherApplication, notInstalled, noBuild };

    struct Outcome {
        enum class Kind { adopted, skipped, failed };
        Kind kind = Kind::failed;
        Record record;              // adopted
        bool changed = false;       // adopted
        Skip skip = Skip::fixture;  // skipped
        std::string failure;        // failed: the sentence
        bool operator==(const Outcome&) const = default;
        static Outcome adopted(Record record, bool changed) {
            return {Kind::adopted, std::move(record), changed, Skip::fixture, {}};
        }
        static Outcome skipped(Skip skip) { return {Kind::skipped, {}, false, skip, {}}; }
        static Outcome failed(std::string failure) {
            return {Kind::failed, {}, false, Skip::fixture, std::move(failure)};
        }
    };

    struct Inputs {
        std::filesystem::path recordPath;  // dataFolder()/"helper-adoption.json"
        std::filesystem::path appFolder;   // the product folder this app runs from
        std::optional<std::string> identifier;
        std::optional<std::string> build;
        std::vector<std::string> arguments;
        std::filesystem::path home;
    };
    // The values of this process: its product folder, identifier and build, and `arguments`.
    static Inputs processInputs(std::vector<std::string> arguments);

    explicit HelperAdoptionRecordWriter(Inputs inputs) : inputs_(std::move(inputs)) {}

    // Decides, compares with the stored record and writes it when it differs; never throws.
    Outcome adopt() const;

    // The canonical form of `path`: resolved where it exists, else as far as it exists.
    static std::string canonicalPath(const std::filesystem::path& path);

  private:
    std::optional<Record> stored() const;
    Inputs inputs_;
};

}  // namespace corvane::host
