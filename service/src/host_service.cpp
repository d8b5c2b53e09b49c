#include "corvane/service/host_service.hpp"

#include <fmt/core.h>

#include <exception>
#include <utility>
#include <vector>

#include "corvane/platform/files.hpp"
#include "corvane/platform/log.hpp"
#include "corvane/transport/authentication.hpp"
#include "corvane/transport/error.hpp"
#include "corvane/transport/host_exports.hpp"
#include "corvane/transport/identity.hpp"
#include "corvane/transport/server.hpp"

namespace corvane::service {

namespace {

const log::Logger logger("net.halberk.corvane", "service");

void storeIdentity(const std::filesystem::path& path, const SecureBuffer& json) {
    files::writeFileAtomically(path, json.view());
}

}  // namespace

std::filesystem::path defaultIdentityPath() {
    return files::dataFolder() / identityFileName;
}

SecureBuffer loadOrCreateIdentity(const std::filesystem::path& path, const Clock& clock) {
    try {
        Bytes stored = files::readFileBounded(path, maximumIdentityFileBytes);
        SecureBuffer json(stored);
        transport::wipe(stored);
        return json;
    } catch (const files::FileError& error) {
        if (error.kind() != files::FileErrorKind::notFound)
            throw transport::Error(
                fmt::format("host identity could not be read: {}", error.what()));
    }
    files::createFolders(path.parent_path());
    SecureBuffer json = transport::generateIdentity(clock);
    storeIdentity(path, json);
    logger.notice("created a new host identity");
    return json;
}

HostService::HostService(std::filesystem::path identityPath, std::uint16_t port, const Clock& clock)
    : identityPath_(std::move(identityPath)) {
    // Two hosts on one record would each save their own, and the last to stop would erase what
    // the other paired.
    const std::filesystem::path folder = identityPath_.parent_path();
    files::createFolders(folder);
    lock_ = files::tryLockExclusively(folder / identityLockFileName);
    if (!lock_)
        throw transport::Error(fmt::format(
            "another Corvane host is already running on the data folder {}", folder.string()));
    // A save cut short leaves its temporary, private key included; no one else writes it now.
    if (const std::size_t removed = files::removeLeftoverTemporaries(identityPath_))
        logger.notice("removed {} unfinished save(s) of the host identity", removed);
    transport::ServerOptions options;
    options.diagnosticsDirectory = transport::hostDiagnosticsDirectory();
    server_ =
        transport::Server::start(loadOrCreateIdentity(identityPath_, clock), port,
                                 std::move(options), transport::hostServerComponents(), clock);
}

HostService::~HostService() {
    try {
        close();
    } catch (const std::exception& error) {
        logger.error("host did not stop cleanly: {}", error.what());
    }
}

std::uint16_t HostService::port() const {
    return server_->port();
}

bool HostService::ipv4Only() const {
    return server_->ipv4Only();
}

bool HostService::persist() {
    // The acknowledged revision is the one the status showed before the export was taken, so the
    // stored record holds at least every change up to it.
    const std::uint64_t revision = server_->status().identityRevision;
    if (revision <= storedRevision_) return true;
    bool saved = false;
    try {
        SecureBuffer json = server_->exportIdentity();
        storeIdentity(identityPath_, json);
        saved = true;
        storedRevision_ = revision;
    } catch (const std::exception& error) {
        // Retried at every poll: a full disk would otherwise fill the log.
        if (revision != failedRevision_)
            logger.error("host identity revision {} could not be saved: {}", revision,
                         error.what());
        failedRevision_ = revision;
    }
    if (saved && failedRevision_ != 0) {
        logger.notice("host identity revision {} saved; saving works again", revision);
        failedRevision_ = 0;
    }
    server_->acknowledgePersistence(revision, saved);
    return saved;
}

void HostService::run(const Context& ctx, const InvitationCallback& onInvitation) {
    while (!ctx.done()) {
        bool opened = false;
        if (!server_->status().invitationAvailable) {
            server_->createInvitation();
            opened = true;
        }
        persist();
        if (opened) {
            const transport::HostStatus status = server_->status();
            if (status.invitationAvailable)
                onInvitation(status.publicKeyPin, status.invitationToken);
        }
        auto [wait, cancel] = withTimeout(ctx, statusPollInterval);
        server_->statusWake().wait(wait);
    }
}

void HostService::close() {
    if (!server_ || server_->closing()) return;
    struct ReleaseLock {
        std::optional<files::FileDescriptor>& lock;
        ~ReleaseLock() { lock.reset(); }
    } releaseLock{lock_};
    SecureBuffer json;
    try {
        json = server_->stopAndExportIdentity();
    } catch (...) {
        server_->close();
        throw;
    }
    server_->close();
    storeIdentity(identityPath_, json);
}

}  // namespace corvane::service
