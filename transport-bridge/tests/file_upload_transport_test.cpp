// The bridge's file-upload calls against the real library: a host with an upload folder and
// clipboard sharing on, and a phone signed in to it, both in this process on 127.0.0.1. A
// recording table over the library's own exports sees what crosses and stops a task at the
// moment a call returns; a TCP relay on 127.0.0.1 between the phone and the Mac's upload
// listener holds a transfer half-way.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "corvane/platform/crypto.hpp"
#include "corvane/transport-bridge/controller.hpp"
#include "fake_exports.hpp"
#include "host_with_phone.hpp"
#include "run_controller.hpp"

namespace corvane::transport_bridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::failureOf;
using testing::runOnController;

constexpr std::int64_t mebibyte = 1 << 20;

// What the recording table saw, and the task it stops as a call returns.
struct UploadCalls {
    std::atomic<int> registrations{0};
    std::atomic<int> authorizations{0};
    std::atomic<int> uploads{0};
    std::atomic<int> completions{0};
    std::atomic<std::int32_t> manifestBytes{-1};
    std::atomic<std::int32_t> grantBytes{-1};
    std::atomic<std::int32_t> resultBytes{-1};
    std::atomic<bool> stopAsGrantReturns{false};
    std::atomic<bool> stopAsDeliveryReturns{false};
    std::stop_source task;
};
UploadCalls& calls() {
    static UploadCalls shared;
    return shared;
}

// The library's table, each upload export wrapped to record its call; it changes nothing that
// crosses.
struct RecordingUploadExports {
    RecordingUploadExports() : table(libraryExports()) {
        UploadCalls& seen = calls();
        seen.registrations = 0;
        seen.authorizations = 0;
        seen.uploads = 0;
        seen.completions = 0;
        seen.manifestBytes = -1;
        seen.grantBytes = -1;
        seen.resultBytes = -1;
        seen.stopAsGrantReturns = false;
        seen.stopAsDeliveryReturns = false;
        seen.task = std::stop_source();
        table.beginFileUploadOperation = [](const char* id, const char* kind, const char* pin) {
            ++calls().registrations;
            return CorvaneBeginFileUploadOperation(id, kind, pin);
        };
        table.authorizeFileUpload = [](const uint8_t* manifest, int32_t length, const char* pin,
                                       const char* id) {
            ++calls().authorizations;
            calls().manifestBytes = length;
            char* result = CorvaneAuthorizeFileUpload(manifest, length, pin, id);
            if (calls().stopAsGrantReturns) calls().task.request_stop();
            return result;
        };
        table.uploadFile = [](const uint8_t* manifest, int32_t manifestLength, const uint8_t* grant,
                              int32_t grantLength, const char* body, const char* pin,
                              const char* id) {
            ++calls().uploads;
            calls().grantBytes = grantLength;
            return CorvaneUploadFile(manifest, manifestLength, grant, grantLength, body, pin, id);
        };
        table.receiveFileUpload = [](const char* id) {
            char* result = CorvaneReceiveFileUpload(id);
            const std::string_view text(result, std::strlen(result));
            if (calls().stopAsDeliveryReturns &&
                text.find("\"fileUploadDelivery\"") != std::string_view::npos) {
                calls().task.request_stop();
            }
            return result;
        };
        table.completeFileUpload = [](const char* id, const uint8_t* result, int32_t length) {
            ++calls().completions;
            calls().resultBytes = length;
            return CorvaneCompleteFileUpload(id, result, length);
        };
        replaceTransportExports(&table);
    }
    ~RecordingUploadExports() { replaceTransportExports(nullptr); }
    RecordingUploadExports(const RecordingUploadExports&) = delete;
    RecordingUploadExports& operator=(const RecordingUploadExports&) = delete;

    TransportExports table;
};

// A TCP relay on 127.0.0.1 to `target`, one thread per connection. Told to hold, it stops passing
// the phone's bytes once that many have gone through (dropping the rest); when the phone then
// closes, it half-closes the Mac's side and ends the connection once the Mac has closed it too,
// which the Mac does only once it has let go of the transfer.
class UploadRelay {
  public:
    explicit UploadRelay(std::uint16_t target) : target_(target) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(0);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener_, 8), 0);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { acceptConnections(); });
    }
    ~UploadRelay() {
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        ::close(listener_);
        {
            std::lock_guard lock(mutex_);
            for (int fd : open_)
                ::shutdown(fd, SHUT_RDWR);
        }
        for (std::thread& connection : connections_)
            connection.join();
    }

    std::uint16_t port() const { return port_; }
    // Holds the phone's bytes from the `bytes`th on; 0 passes everything.
    void holdAfter(std::int64_t bytes) {
        std::lock_guard lock(mutex_);
        holdAfter_ = bytes;
        forwarded_ = 0;
        holding_ = false;
        heldConnectionsEnded_ = 0;
    }
    // The phone's bytes passed to the Mac since the last holdAfter.
    std::int64_t forwarded() {
        std::lock_guard lock(mutex_);
        return forwarded_;
    }
    // Waits until the relay holds (true), or a minute has passed.
    bool waitUntilHolding() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 60s, [this] { return holding_; });
    }
    // Waits until a held connection has ended, or a minute has passed.
    bool waitUntilHeldConnectionEnded() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 60s, [this] { return heldConnectionsEnded_ > 0; });
    }

  private:
    static sockaddr_in loopback(std::uint16_t port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }

    void acceptConnections() {
        while (true) {
            const int phone = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (phone < 0) return;
            const int mac = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address = loopback(target_);
            if (::connect(mac, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                ::close(phone);
                ::close(mac);
                continue;
            }
            {
                std::lock_guard lock(mutex_);
                open_.insert({phone, mac});
            }
            connections_.emplace_back([this, phone, mac] { relay(phone, mac); });
        }
    }

    // How many of `size` phone bytes may pass now; starts holding when the limit is reached.
    std::size_t passable(std::size_t size, bool& held) {
        std::lock_guard lock(mutex_);
        std::size_t pass = size;
        if (holdAfter_ > 0) {
            pass = static_cast<std::size_t>(
                std::clamp<std::int64_t>(holdAfter_ - forwarded_, 0, std::int64_t(size)));
            if (pass < size && !holding_) {
                holding_ = true;
                held = true;
                changed_.notify_all();
            }
        }
        forwarded_ += static_cast<std::int64_t>(pass);
        return pass;
    }

    static bool writeAll(int fd, const char* data, std::size_t size) {
        while (size > 0) {
            const ssize_t written = ::send(fd, data, size, MSG_NOSIGNAL);
            if (written <= 0) return false;
            data += written;
            size -= static_cast<std::size_t>(written);
        }
        return true;
    }

    void relay(int phone, int mac) {
        std::vector<char> buffer(64 * 1024);
        bool held = false;
        bool phoneClosed = false;
        while (true) {
            pollfd ends[2] = {{phone, POLLIN, 0}, {mac, POLLIN, 0}};
            if (::poll(ends, 2, 60'000) <= 0) break;
            if (ends[0].revents != 0) {
                const ssize_t got = ::read(phone, buffer.data(), buffer.size());
                if (got <= 0) {
                    phoneClosed = true;
                    break;
                }
                const std::size_t pass = passable(static_cast<std::size_t>(got), held);
                if (!writeAll(mac, buffer.data(), pass)) break;
            }
            if (ends[1].revents != 0) {
                const ssize_t got = ::read(mac, buffer.data(), buffer.size());
                if (got <= 0 || !writeAll(phone, buffer.data(), static_cast<std::size_t>(got))) {
                    break;
                }
            }
        }
        if (phoneClosed && held) {
            // The Mac closes the connection only once it has let go of the cut-off request.
            ::shutdown(mac, SHUT_WR);
            pollfd answer{mac, POLLIN, 0};
            while (::poll(&answer, 1, 60'000) > 0 &&
                   ::read(mac, buffer.data(), buffer.size()) > 0) {
            }
        }
        std::lock_guard lock(mutex_);
        open_.erase(phone);
        open_.erase(mac);
        ::close(phone);
        ::close(mac);
        if (held) {
            ++heldConnectionsEnded_;
            changed_.notify_all();
        }
    }

    std::uint16_t target_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread acceptor_;
    std::vector<std::thread> connections_;  // touched by the acceptor, joined after it
    std::set<int> open_;                    // the sockets of running connections
    std::mutex mutex_;
    std::condition_variable changed_;
    std::int64_t holdAfter_ = 0;
    std::int64_t forwarded_ = 0;
    bool holding_ = false;
    int heldConnectionsEnded_ = 0;
};

// A prepared clipboard upload: its body file and manifest.
struct PreparedUpload {
    fs::path body;
    core::FileUploadManifest manifest;
};

class FileUploads : public testing::HostWithPhone {
  protected:
    FileUploads()
        : root_(fs::temp_directory_path() /
                ("corvane-bridge-uploads-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
        fs::remove_all(root_);
        fs::create_directories(root_ / "phone");
    }
    ~FileUploads() override { fs::remove_all(root_); }

    std::optional<fs::path> uploadFolder() const override { return root_ / "mac"; }

    void SetUp() override {
        HostWithPhone::SetUp();
        runOnController(bridge().setClipboardAvailable(true));
    }

    // Files of these sizes (incompressible, so the body is as large) gzipped into `bodyName`.
    PreparedUpload prepare(const std::string& bodyName, const std::vector<std::int64_t>& sizes) {
        std::mt19937 random(7);
        std::vector<core::UploadSource> sources;
        for (std::size_t index = 0; index < sizes.size(); ++index) {
            std::string content(static_cast<std::size_t>(sizes[index]), '\0');
            for (char& byte : content)
                byte = static_cast<char>(random());
            const fs::path source =
                root_ / "phone" / (bodyName + "-" + std::to_string(index) + ".bin");
            std::ofstream(source, std::ios::binary) << content;
            sources.push_back({source.filename().string(), source});
        }
        const fs::path body = root_ / "phone" / bodyName;
        return {body, core::FileUploadManifest::prepare(Uuid::random().text(), "clipboard", sources,
                                                        std::nullopt, body)};
    }

    // Receives until a delivery comes (each receive waits up to 5 s).
    std::optional<core::FileUploadDelivery> receiveDelivery(std::stop_token task = {}) {
        for (int attempt = 0; attempt < 12; ++attempt) {
            auto delivery = runOnController(bridge().receiveFileUpload(task));
            if (delivery) return delivery;
        }
        return std::nullopt;
    }

    // Starts the upload on a thread of its own; the Mac's verdict comes once the host completes.
    std::future<core::FileUploadResult> startUpload(const PreparedUpload& upload,
                                                    core::FileUploadGrant grant,
                                                    std::stop_token task = {}) {
        return std::async(std::launch::async, [this, upload, grant = std::move(grant), task] {
            return runOnController(
                bridge().uploadFile(upload.body, upload.manifest, grant, pin_, task));
        });
    }

    fs::path root_;
};

// The code of the TransportBridgeError `operation` threw ("" for another outcome).
template <class T>
std::string codeOf(asio::awaitable<T> operation) {
    try {
        runOnController(std::move(operation));
    } catch (const TransportBridgeError& error) {
        return error.kind() == TransportBridgeError::Case::codedOperationFailed ? error.code()
                                                                                : "uncoded";
    } catch (...) {
        return "other";
    }
    return "";
}

std::string fileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Envelopes the library never gives, from a fake table (named so): a success without its member,
// or with a record that lacks a required key, is invalidResponse.
TEST(FileUploadEnvelopes, ASuccessWithoutItsRecordIsAnInvalidResponse) {
    testing::FakeTransportExports fake;
    fake.table.beginFileUploadOperation = [](const char*, const char*, const char*) {
        return testing::FakeTransportExports::result(R"({"ok":true})");
    };
    fake.table.authorizeFileUpload = [](const uint8_t*, int32_t, const char*, const char*) {
        return testing::FakeTransportExports::result(R"({"ok":true})");
    };
    fake.table.uploadFile = [](const uint8_t*, int32_t, const uint8_t*, int32_t, const char*,
                               const char*, const char*) {
        return testing::FakeTransportExports::result(R"({"ok":true,"fileUploadResult":{}})");
    };
    fake.table.receiveFileUpload = [](const char*) {
        return testing::FakeTransportExports::result(
            R"({"ok":true,"fileUploadDelivery":{"id":"A","controllerID":"c","paths":[]}})");
    };
    TransportController& bridge = TransportController::shared();
    const std::string invalid = TransportBridgeError::invalidResponse().what();
    EXPECT_EQ(failureOf(bridge.authorizeFileUpload(core::FileUploadManifest{}, "pin")), invalid);
    EXPECT_EQ(failureOf(bridge.uploadFile("body.gz", core::FileUploadManifest{},
                                          core::FileUploadGrant{}, "pin")),
              invalid);
    EXPECT_EQ(failureOf(bridge.receiveFileUpload()), invalid);
    EXPECT_EQ(testing::FakeTransportExports::released(), 6);
}

TEST_F(FileUploads, PayloadsOverTheirLimitsMakeNoCallAndTheLimitsThemselvesCross) {
    RecordingUploadExports recording;
    const std::string invalid = TransportBridgeError::invalidResponse().what();
    // A manifest padded to `size` bytes of JSON (its one file's name is too long for the Mac).
    auto manifestOf = [](std::size_t size) {
        core::FileUploadManifest manifest;
        manifest.id = Uuid::random().text();
        manifest.kind = "clipboard";
        manifest.files.push_back({"", 1, std::string(64, '0')});
        manifest.gzipBytes = 1;
        manifest.gzipSHA256 = std::string(64, '0');
        manifest.files[0].name.assign(size - json::encode(manifest).size(), 'n');
        EXPECT_EQ(json::encode(manifest).size(), size);
        return manifest;
    };
    // A grant padded to `size` bytes of JSON through its id.
    auto grantOf = [](std::size_t size) {
        core::FileUploadGrant grant{"", 1, std::string(43, 't'), Bytes(90'000, 0x30)};
        grant.id.assign(size - json::encode(grant).size(), 'i');
        EXPECT_EQ(json::encode(grant).size(), size);
        return grant;
    };
    auto resultOf = [](std::size_t size) {
        core::FileUploadResult result{false, std::nullopt, std::string()};
        result.error->assign(size - json::encode(result).size(), 'e');
        EXPECT_EQ(json::encode(result).size(), size);
        return result;
    };

    // At the limit each payload reaches the library, which then answers for itself.
    EXPECT_EQ(codeOf(bridge().authorizeFileUpload(manifestOf(131'072), pin_)), "invalid");
    EXPECT_EQ(calls().manifestBytes, 131'072);
    const PreparedUpload small = prepare("small.gz", {16});
    EXPECT_EQ(codeOf(bridge().uploadFile(small.body, small.manifest, grantOf(131'072), pin_)),
              "invalid");
    EXPECT_EQ(calls().grantBytes, 131'072);
    EXPECT_EQ(codeOf(bridge().completeFileUpload(Uuid::random().text(), resultOf(65'536))),
              "expired");
    EXPECT_EQ(calls().resultBytes, 65'536);
    EXPECT_EQ(calls().registrations, 2);

    // One byte over, nothing is registered or called.
    EXPECT_EQ(failureOf(bridge().authorizeFileUpload(manifestOf(131'073), pin_)), invalid);
    EXPECT_EQ(failureOf(bridge().uploadFile(small.body, manifestOf(131'073),
                                            core::FileUploadGrant{}, pin_)),
              invalid);
    EXPECT_EQ(failureOf(bridge().uploadFile(small.body, small.manifest, grantOf(131'073), pin_)),
              invalid);
    EXPECT_EQ(failureOf(bridge().completeFileUpload(Uuid::random().text(), resultOf(65'537))),
              invalid);
    EXPECT_EQ(calls().registrations, 2);
    EXPECT_EQ(calls().authorizations, 1);
    EXPECT_EQ(calls().uploads, 1);
    EXPECT_EQ(calls().completions, 1);
}

TEST_F(FileUploads, StoppedTasksEndInCancellationAndRegisterNothingWhenStoppedBefore) {
    RecordingUploadExports recording;
    const std::string cancelled = TransportCancellation().what();
    const PreparedUpload upload = prepare("stopped.gz", {1024});

    calls().task.request_stop();
    EXPECT_EQ(
        failureOf(bridge().authorizeFileUpload(upload.manifest, pin_, calls().task.get_token())),
        cancelled);
    EXPECT_EQ(failureOf(bridge().receiveFileUpload(calls().task.get_token())), cancelled);
    EXPECT_EQ(calls().registrations, 0);

    // Stopped as the Mac's grant comes back: the grant is dropped.
    calls().task = std::stop_source();
    calls().stopAsGrantReturns = true;
    EXPECT_EQ(
        failureOf(bridge().authorizeFileUpload(upload.manifest, pin_, calls().task.get_token())),
        cancelled);
    EXPECT_EQ(calls().authorizations, 1);
    EXPECT_EQ(calls().registrations, 1);

    // An empty pin is refused at registration.
    calls().stopAsGrantReturns = false;
    EXPECT_EQ(codeOf(bridge().authorizeFileUpload(upload.manifest, "")), "invalid");
    EXPECT_EQ(calls().authorizations, 1);
}

TEST_F(FileUploads, ThreeMebibytesGoFromGrantToTheMacsVerdict) {
    RecordingUploadExports recording;
    const std::optional<BootTime> livenessBefore = RemoteLiveness::lastSuccess(pin_);
    // A literal "%20" in the body's name is part of the name.
    const PreparedUpload upload = prepare("a%20b.gz", {2 * mebibyte, mebibyte});
    ASSERT_GE(upload.manifest.gzipBytes, 3 * mebibyte);

    const core::FileUploadGrant grant =
        runOnController(bridge().authorizeFileUpload(upload.manifest, pin_));
    EXPECT_EQ(grant.id, upload.manifest.id);
    EXPECT_EQ(grant.token.size(), 43u);
    EXPECT_FALSE(grant.certificate.empty());
    std::future<core::FileUploadResult> verdict = startUpload(upload, grant);

    // The receive's task stops as the delivery comes back: the delivery still arrives.
    calls().stopAsDeliveryReturns = true;
    const std::optional<core::FileUploadDelivery> delivery =
        receiveDelivery(calls().task.get_token());
    ASSERT_TRUE(delivery);
    EXPECT_TRUE(calls().task.stop_requested());
    EXPECT_EQ(delivery->id, upload.manifest.id);
    EXPECT_EQ(delivery->manifest, upload.manifest);
    ASSERT_EQ(delivery->paths.size(), upload.manifest.files.size());
    for (std::size_t index = 0; index < delivery->paths.size(); ++index) {
        EXPECT_EQ(sha256Hex(asBytes(fileText(delivery->paths[index]))),
                  upload.manifest.files[index].sha256);
    }

    const core::FileUploadResult accepted{true, std::nullopt, std::nullopt};
    runOnController(bridge().completeFileUpload(delivery->id, accepted));
    ASSERT_EQ(verdict.wait_for(120s), std::future_status::ready);
    EXPECT_EQ(verdict.get(), accepted);
    EXPECT_EQ(calls().grantBytes, static_cast<std::int32_t>(json::encode(grant).size()));
    EXPECT_EQ(RemoteLiveness::lastSuccess(pin_), livenessBefore);

    // The same verdict again is fine; another is a conflict; an id nobody waits for has expired.
    runOnController(bridge().completeFileUpload(delivery->id, accepted));
    const core::FileUploadResult refused{false, std::nullopt, "changed my mind"};
    EXPECT_EQ(failureOf(bridge().completeFileUpload(delivery->id, refused)),
              "upload has a different result");
    EXPECT_EQ(codeOf(bridge().completeFileUpload(delivery->id, refused)), "conflict");
    EXPECT_EQ(codeOf(bridge().completeFileUpload(Uuid::random().text(), accepted)), "expired");
}

TEST_F(FileUploads, ARefusalReachesThePhoneWithTheMacsReason) {
    const PreparedUpload upload = prepare("refused.gz", {4096});
    const core::FileUploadGrant grant =
        runOnController(bridge().authorizeFileUpload(upload.manifest, pin_));
    std::future<core::FileUploadResult> verdict = startUpload(upload, grant);
    const std::optional<core::FileUploadDelivery> delivery = receiveDelivery();
    ASSERT_TRUE(delivery);
    runOnController(bridge().completeFileUpload(
        delivery->id, core::FileUploadResult{false, std::nullopt, "The disk is full"}));
    ASSERT_EQ(verdict.wait_for(120s), std::future_status::ready);
    const core::FileUploadResult result = verdict.get();
    EXPECT_FALSE(result.accepted);
    EXPECT_EQ(result.error, "The disk is full");
}

TEST_F(FileUploads, ATransferCancelledHalfWayResumesAtTheMacsOffset) {
    const PreparedUpload upload = prepare("resumed.gz", {3 * mebibyte});
    core::FileUploadGrant grant =
        runOnController(bridge().authorizeFileUpload(upload.manifest, pin_));
    UploadRelay relay(static_cast<std::uint16_t>(grant.port));
    grant.port = relay.port();

    // The first piece (1 MiB) arrives whole, the second only in part, then the phone gives up.
    relay.holdAfter(mebibyte + mebibyte / 2);
    std::stop_source task;
    std::future<core::FileUploadResult> first = startUpload(upload, grant, task.get_token());
    ASSERT_TRUE(relay.waitUntilHolding());
    task.request_stop();
    ASSERT_EQ(first.wait_for(120s), std::future_status::ready);
    EXPECT_THROW(first.get(), TransportCancellation);
    ASSERT_TRUE(relay.waitUntilHeldConnectionEnded());
    const std::int64_t held =
        static_cast<std::int64_t>(fs::file_size(root_ / "mac" / upload.manifest.id / "body.gz"));
    EXPECT_GE(held, mebibyte);
    EXPECT_LT(held, upload.manifest.gzipBytes);

    // The second call sends only what the Mac lacks (with the requests' own few bytes).
    relay.holdAfter(0);
    std::future<core::FileUploadResult> second = startUpload(upload, grant);
    const std::optional<core::FileUploadDelivery> delivery = receiveDelivery();
    ASSERT_TRUE(delivery);
    EXPECT_EQ(sha256Hex(asBytes(fileText(delivery->paths.at(0)))), upload.manifest.files[0].sha256);
    runOnController(
        bridge().completeFileUpload(delivery->id, core::FileUploadResult{true, {}, {}}));
    ASSERT_EQ(second.wait_for(120s), std::future_status::ready);
    EXPECT_TRUE(second.get().accepted);
    EXPECT_GE(relay.forwarded(), upload.manifest.gzipBytes - held);
    EXPECT_LT(relay.forwarded(), upload.manifest.gzipBytes - held + 256 * 1024);
}

TEST_F(FileUploads, AnIdleReceiveReturnsNoneAfterTheLibrarysWait) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(runOnController(bridge().receiveFileUpload()));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 5s);
}

}  // namespace
}  // namespace corvane::transport_bridge
