/*
 * Keeps a small JSON record of which installed folder and build of the app has been adopted. The
 * inputs are gathered from the process first; adopting then runs through the reasons to skip,
 * builds the wanted record, compares it with the one on disk and writes only when they differ.
 * Skips and write failures come back as outcomes instead of exceptions, and are logged in one
 * place at the end.
 */
#include "corvane/host/adoption.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "corvane/host/application_location.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/log.hpp"
#include "corvane/platform/programs.hpp"

namespace corvane::host {

namespace {

const log::Logger adoptionLogger(std::string(hostAppIdentifier), "adoption");

std::string_view skipName(HelperAdoptionRecordWriter::Skip skip) {
    using Skip = HelperAdoptionRecordWriter::Skip;
    // There is no default case, so compilers that check enum switches can point out a new reason
    // without a name. The return after the switch covers a value outside the enum.
    switch (skip) {
        case Skip::fixture:
            return "fixture";
        case Skip::recoveryDisabled:
            return "recoveryDisabled";
        case Skip::otherApplication:
            return "otherApplication";
        case Skip::notInstalled:
            return "notInstalled";
        case Skip::noBuild:
            return "noBuild";
    }
    return "fixture";
}

// Only a whole argument counts: "--corvane-no-recovery=1" does not match "--corvane-no-recovery".
bool hasArgument(const std::vector<std::string>& arguments, std::string_view wanted) {
    return std::find(arguments.begin(), arguments.end(), wanted) != arguments.end();
}

}  // namespace

HelperAdoptionRecordWriter::Inputs HelperAdoptionRecordWriter::processInputs(
    std::vector<std::string> arguments) {
    Inputs inputs;
    inputs.recordPath = files::dataFolder() / std::string(adoptionRecordFileName);
    inputs.appFolder = programs::installPrefix();
    inputs.identifier = std::string(hostAppIdentifier);
    // An empty build stays unset, which adopt() answers with Skip::noBuild.
    if (!hostBuild.empty()) inputs.build = std::string(hostBuild);
    inputs.arguments = std::move(arguments);
    inputs.home = files::homeFolder();
    return inputs;
}

// Symbolic links are resolved for the part of the path that exists, and the rest is only tidied.
// If that fails the path is tidied as text alone: "/opt/x/../corvane" becomes "/opt/corvane", and
// links stay as they are.
std::string HelperAdoptionRecordWriter::canonicalPath(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
    return (error ? path.lexically_normal() : resolved).string();
}

// The mode must be exactly 0600, with the set-id and sticky bits counted too: a file with 0644
// reads as no record. No record never equals the wanted one, so adopt() then writes a new one.
std::optional<HelperAdoptionRecordWriter::Record> HelperAdoptionRecordWriter::stored() const {
    struct stat status {};
    // A link at the record's path reads as no record.
    if (::lstat(inputs_.recordPath.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
        (status.st_mode & 07777) != 0600)
        return std::nullopt;
    // A read or decoding that throws also counts as no record, so a damaged file leads to a
    // rewrite and not to a failed adoption.
    try {
        const Bytes bytes = files::readFileBounded(inputs_.recordPath, maximumAdoptionRecordBytes);
        return json::tryDecode<Record>(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

HelperAdoptionRecordWriter::Outcome HelperAdoptionRecordWriter::adopt() const {
    // The checks sit in a lambda so that each early return still passes through the logging below.
    // Their order decides which reason is reported when several apply.
    Outcome outcome = [&] {
        if (hasArgument(inputs_.arguments, "--corvane-setup-fixture"))
            return Outcome::skipped(Skip::fixture);
        if (hasArgument(inputs_.arguments, "--corvane-no-recovery"))
            return Outcome::skipped(Skip::recoveryDisabled);
        if (inputs_.identifier != hostAppIdentifier)
            return Outcome::skipped(Skip::otherApplication);
        if (inputs_.appFolder.empty() || !isInstalled(inputs_.appFolder, inputs_.home))
            return Outcome::skipped(Skip::notInstalled);
        // This check must precede the record, which dereferences the optional build.
        if (!inputs_.build || inputs_.build->empty()) return Outcome::skipped(Skip::noBuild);
        Record record{canonicalPath(inputs_.appFolder), *inputs_.build, "adopted"};
        // Compared byte for byte: a differently spelt path is another record.
        if (stored() == record) return Outcome::adopted(std::move(record), false);
        try {
            // The parent folder has to exist before the record can be written into it.
            files::createFolders(inputs_.recordPath.parent_path());
            struct stat status {};
            // A link at the path is replaced, never followed: it goes first, its target stays.
            if (::lstat(inputs_.recordPath.c_str(), &status) == 0 && S_ISLNK(status.st_mode))
                std::filesystem::remove(inputs_.recordPath);
            files::writeFileAtomically(inputs_.recordPath, json::encode(record));
        } catch (const std::exception& error) {
            return Outcome::failed(error.what());
        }
        return Outcome::adopted(std::move(record), true);
    }();
    // An adoption that found the same record already stored logs nothing, so repeated starts do
    // not fill the log.
    switch (outcome.kind) {
        case Outcome::Kind::skipped:
            adoptionLogger.info("adoption skipped ({})", skipName(outcome.skip));
            break;
        case Outcome::Kind::failed:
            adoptionLogger.error("adoption failed: {}", outcome.failure);
            break;
        case Outcome::Kind::adopted:
            if (outcome.changed)
                adoptionLogger.notice("adoption record now names {} build {}",
                                      outcome.record.appPath, outcome.record.build);
            break;
    }
    return outcome;
}

}  // namespace corvane::host
