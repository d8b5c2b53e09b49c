// The host control exports: create an identity, start and stop the host, seal it for an app
// update, read and wait for its status, export and acknowledge the identity record, open and
// cancel pairing invitations, reset the replay state and revoke a paired phone.
//
// Every one of them except the identity generation and the status wait holds the process state's
// lock for its whole call, including the server's start and close, so host lifecycle changes are
// seen by every export in one order. The status wait takes the lock only to find the host.
#include "corvane/transport/host_exports.hpp"

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "corvane/platform/files.hpp"
#include "corvane/platform/log.hpp"
#include "corvane/platform/secure_buffer.hpp"
#include "corvane/transport/authentication.hpp"
#include "corvane/transport/corvane_transport.h"
#include "corvane/transport/diagnostics.hpp"
#include "corvane/transport/envelope.hpp"
#include "corvane/transport/error.hpp"
#include "corvane/transport/process_state.hpp"
#include "corvane/transport/recovery.hpp"
#include "corvane/transport/resumption.hpp"
#include "corvane/transport/secret.hpp"
#include "corvane/transport/sentences.hpp"
#include "export_inputs.hpp"

namespace corvane::transport {

namespace {
const log::Logger hostExportsLogger("net.halberk.corvane", "host-exports");
}  // namespace

std::chrono::milliseconds statusWaitLimit(std::int32_t timeoutMilliseconds) noexcept {
    if (timeoutMilliseconds < 1 || timeoutMilliseconds > longestStatusWait.count())
        return longestStatusWait;
    return std::chrono::milliseconds(timeoutMilliseconds);
}

void adoptEarlierDiagnostics(const std::filesystem::path& earlier,
                             const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    std::error_code error;
    if (!fs::is_directory(fs::symlink_status(earlier, error))) return;
    if (fs::equivalent(earlier, folder, error)) return;
    std::vector<fs::path> kept;
    try {
        files::createFolders(folder);
        for (const fs::directory_entry& entry : fs::directory_iterator(earlier))
            if (entry.is_regular_file() && !entry.is_symlink()) kept.push_back(entry.path());
    } catch (const std::exception& failure) {
        hostExportsLogger.error("earlier diagnostics were not taken over: {}", failure.what());
        return;
    }
    for (const fs::path& file : kept) {
        const fs::path target = folder / file.filename();
        if (files::exists(target)) continue;  // the file kept in the product folder stays
        try {
            files::moveNoReplace(file, target);
        } catch (const std::exception& failure) {
            hostExportsLogger.error("an earlier diagnostics file was not taken over: {}",
                                    failure.what());
        }
    }
    fs::remove(earlier, error);  // only when empty
}

std::string hostDiagnosticsDirectory() {
    std::filesystem::path folder;
    try {
        folder = files::dataFolder() / "Diagnostics";
    } catch (const std::exception&) {
        return {};
    }
    try {
        adoptEarlierDiagnostics(files::configFolder() / "Diagnostics", folder);
    } catch (const std::exception&) {
        // No configuration folder: nothing to take over.
    }
    return folder.string();
}

ServerComponents hostServerComponents() {
    ServerComponents components;
    components.firstRequest = authenticationHandlers();
    addResumptionRoutes(components.routes);
    addDiagnosticsRoutes(components.routes);
    return components;
}

namespace {

constexpr std::int32_t highestPort = 65535;
// A status text grows with its clients; reserving room up front keeps the invitation token from
// being left behind in a smaller buffer that was outgrown.
constexpr std::size_t statusTextReserve = 4096;
constexpr std::size_t statusTextPerClient = 512;

// The envelope whose "host" member is the host's status now.
char* hostStatusResponse(Server& host) {
    const HostStatus status = host.status();
    std::string text;
    text.reserve(statusTextReserve + statusTextPerClient * status.clients.size());
    json::Writer writer(text);
    json::encodeInto(writer, status);
    OperationResponse response;
    response.host = json::RawValue{std::move(text)};
    return responseOK(std::move(response));
}

// The envelope whose "identity" member carries the identity JSON; `identity` is zeroed.
char* identityResponse(SecureBuffer& identity) {
    OperationResponse response;
    response.identity.assign(identity.view().begin(), identity.view().end());
    identity.clear();
    return responseOK(std::move(response));
}

// Runs `operation` on the running host with the process state's lock held for the whole call. A
// library error becomes an envelope with its sentence; anything else is left to the export's
// recovery guard.
template <class Operation>
char* withRunningHost(Operation operation) {
    ProcessState& process = state();
    std::lock_guard lock(process.mutex);
    if (!process.host) return responseError(errHostNotRunning);
    try {
        return operation(*process.host);
    } catch (const Error& failure) {
        return responseError(failure.what());
    }
}

}  // namespace

}  // namespace corvane::transport

using namespace corvane;
using namespace corvane::transport;

extern "C" char* CorvaneStartHost(const uint8_t* identity, int32_t identityLength, int32_t port,
                                  int32_t allowDebugAuthentication, const char* fileUploadDirectory,
                                  const char* hostVersion, int32_t minimumClientCompatibility) {
    return guardedExport("CorvaneStartHost", [&]() -> char* {
        if (identityLength < 0) return responseError(errRequestInvalid);
        SecureBuffer copy(identity == nullptr
                              ? ByteView()
                              : ByteView(identity, static_cast<std::size_t>(identityLength)));
        ProcessState& process = state();
        std::lock_guard lock(process.mutex);
        if (process.host) return responseError(errHostAlreadyRunning);
        // A port the socket cannot take fails as the socket would, rather than being cut to 16
        // bits and opening another port.
        if (port < 0 || port > highestPort)
            return responseError("session UDP listener could not start");

        ServerOptions options;
        options.uploadDirectory = copyText(fileUploadDirectory);
        options.enableFileUploads = !options.uploadDirectory.empty();
        options.allowDebugAuthentication = allowDebugAuthentication != 0;
        options.debugClientID = std::string(debugClientID);
        options.debugClientName = std::string(debugClientName);
        options.diagnosticsDirectory = hostDiagnosticsDirectory();
        options.hostVersion = copyText(hostVersion);
        options.minimumClientCompatibility =
            minimumClientCompatibility < 0 ? 0 : minimumClientCompatibility;
        std::shared_ptr<Server> host;
        try {
            host = Server::start(std::move(copy), static_cast<std::uint16_t>(port),
                                 std::move(options), hostServerComponents());
        } catch (const Error& failure) {
            return responseError(failure.what());
        }
        process.host = host;
        return hostStatusResponse(*host);
    });
}

extern "C" char* CorvanePrepareHostAppUpdate(void) {
    return guardedExport("CorvanePrepareHostAppUpdate", [] {
        return withRunningHost([](Server& host) {
            OperationResponse response;
            response.appUpdateReady = host.sealForAppUpdate();
            return responseOK(std::move(response));
        });
    });
}

extern "C" char* CorvaneStopHost(void) {
    return guardedExport("CorvaneStopHost", [] {
        ProcessState& process = state();
        std::lock_guard lock(process.mutex);
        // File upload operations waiting to receive an upload are cancelled first, once file
        // uploads exist; until then a host runs without them.
        if (process.host) {
            process.host->close();
            process.host.reset();
        }
        return responseOK();
    });
}

extern "C" char* CorvaneStopHostPreservingIdentity(void) {
    return guardedExport("CorvaneStopHostPreservingIdentity", [] {
        ProcessState& process = state();
        return withRunningHost([&](Server& host) {
            // As in CorvaneStopHost, waiting upload receives are cancelled here once they exist.
            // On failure the host stays in the state, closing, until a stop export closes it.
            SecureBuffer identity = host.stopAndExportIdentity();
            process.host.reset();
            return identityResponse(identity);
        });
    });
}

extern "C" char* CorvaneHostStatus(void) {
    return guardedExport("CorvaneHostStatus", [] {
        return withRunningHost([](Server& host) { return hostStatusResponse(host); });
    });
}

extern "C" char* CorvaneWaitHostStatusChange(int32_t timeoutMilliseconds) {
    return guardedExport("CorvaneWaitHostStatusChange", [&] {
        std::shared_ptr<Server> host;
        try {
            host = currentHost();
        } catch (const Error& failure) {
            return responseError(failure.what());
        }
        // Without the lock: a host stopped meanwhile ends the wait by its time limit.
        host->waitForStatusChange(statusWaitLimit(timeoutMilliseconds));
        return responseOK();
    });
}

extern "C" char* CorvaneExportHostIdentity(void) {
    return guardedExport("CorvaneExportHostIdentity", [] {
        return withRunningHost([](Server& host) {
            SecureBuffer identity = host.exportIdentity();
            return identityResponse(identity);
        });
    });
}

namespace {

// The acknowledgement's `succeeded` value as a result: 0 not stored, 2 not stored for want of
// room, anything else stored.
transport::PersistenceResult persistenceResultOf(int32_t succeeded) {
    constexpr int32_t notStoredDiskFull = 2;
    if (succeeded == 0) return transport::PersistenceResult::notSaved;
    if (succeeded == notStoredDiskFull) return transport::PersistenceResult::diskFull;
    return transport::PersistenceResult::saved;
}

}  // namespace

extern "C" char* CorvaneAcknowledgeHostIdentity(uint64_t revision, int32_t succeeded) {
    return guardedExport("CorvaneAcknowledgeHostIdentity", [&] {
        return withRunningHost([&](Server& host) {
            host.acknowledgePersistence(revision, persistenceResultOf(succeeded));
            return responseOK();
        });
    });
}

extern "C" char* CorvaneCreatePairingInvitation(void) {
    return guardedExport("CorvaneCreatePairingInvitation", [] {
        return withRunningHost([](Server& host) {
            host.createInvitation();
            return hostStatusResponse(host);
        });
    });
}

extern "C" char* CorvaneCancelPairingInvitation(void) {
    return guardedExport("CorvaneCancelPairingInvitation", [] {
        return withRunningHost([](Server& host) {
            host.cancelInvitation();
            return hostStatusResponse(host);
        });
    });
}

extern "C" char* CorvaneResetAuthenticationReplayState(void) {
    return guardedExport("CorvaneResetAuthenticationReplayState", [] {
        return withRunningHost([](Server& host) {
            resetAuthenticationReplayState(host);
            return hostStatusResponse(host);
        });
    });
}

extern "C" char* CorvaneRevokeAuthorizedClient(const char* clientID) {
    return guardedExport("CorvaneRevokeAuthorizedClient", [&] {
        const std::string id = copyText(clientID);
        return withRunningHost([&](Server& host) {
            host.revokeClient(id);
            return hostStatusResponse(host);
        });
    });
}
