// A real host on 127.0.0.1 with a paired test phone and Terminals and Files on, its delivery
// queue in a temporary folder, for the tests of delivery creation, interactions and devices.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "client_fixture.hpp"
#include "corvane/transport/delivery_operations.hpp"
#include "corvane/transport/delivery_queue.hpp"

namespace corvane::transport::delivery_test {

// Gives a test a running host whose delivery queue lives in its own temporary folder. SetUp starts
// the host on that folder, then pairs the phone, and the tests reach the queue either through host
// operations or through withQueue, which takes the delivery mutex first. Both ways meet in the
// same stored records, so a test can act as agent or phone and then check what was kept. The
// folder goes when its owner is destroyed.
class DeliveryFolder {
  public:
    DeliveryFolder() {
        std::string name = "/tmp/corvane-delivery-host-XXXXXX";
        // mkdtemp replaces the six X's in place, so the name must be a writable buffer and is
        // copied to path_ only afterwards.
        if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = name;
    }
    ~DeliveryFolder() {
        std::error_code ignored;
        // The error_code overload reports a failure instead of throwing, as an exception leaving a
        // destructor would end the test program.
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

inline std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class DeliveryHostTest : public ClientFixture {
  protected:
    void SetUp() override {
        root_ = folder_.path() / "Deliveries";
        ServerOptions options;
        options.deliveryDirectory = root_.string();
        startHost({}, authenticationHandlers(), options);
        session_ = pairedSession();
        server_->setTerminalsAvailable(true);
    }

    // A new host on the same identity and folder, as after a restart, with `hooks`.
    void restartHost(ServerHooks hooks = {}) {
        // The old host stops before the new one opens the same folder. session_ still belongs to
        // the old one.
        SecureBuffer identity = server_->stopAndExportIdentity();
        ServerOptions options;
        options.deliveryDirectory = root_.string();
        server_ = Server::start(std::move(identity), 0, options,
                                {authenticationHandlers(), {}, std::move(hooks)}, hostClock_);
        server_->setTerminalsAvailable(true);
    }

    template <typename Work>
    auto withQueue(Work work) {
        // Held until work returns. The plain auto return type copies the result, so no reference
        // into the queue outlives the lock.
        std::lock_guard lock(server_->deliveryMutex());
        return work(server_->deliveriesLocked());
    }

    // The stored record of a delivery.
    DeliveryRecord stored(const std::string& id) {
        return withQueue([&](DeliveryQueue& queue) {
            queue.loadLocked();
            return *queue.recordsLocked().at(id);
        });
    }

    static ContentCommand message(std::string title = "Build finished", std::string source = "ci") {
        ContentCommand command;
        command.action = "message";
        command.category = "custom_message";
        command.title = std::move(title);
        command.body = "All 12 targets built";
        command.source = std::move(source);
        return command;
    }

    static ContentCommand link(std::string url = "https://example.com") {
        ContentCommand command;
        command.action = "link";
        command.url = std::move(url);
        return command;
    }

    ContentResult queue(ContentCommand command) {
        return queueDelivery(*server_, phone_.clientID, std::move(command));
    }

    // Follows hostClock_, so it moves when a test advances that clock.
    std::int64_t nowUnix() const {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   hostClock_.wallNow().time_since_epoch())
            .count();
    }

    DeliveryFolder folder_;
    std::filesystem::path root_;
    std::shared_ptr<ClientSession> session_;
};

}  // namespace corvane::transport::delivery_test
