// The content side of deliveries: what a content command answers, and the one content job a phone
// works on at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "corvane/platform/channel.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/transport/delivery_records.hpp"

namespace corvane::transport {

// The answer to a content command or a phone's content job.
struct ContentResult {
    std::optional<DeliverySummary> delivery;
    std::vector<DeliverySummary> history;
    std::optional<ContentReceipt> receipt;
    bool openRequested = false;
    std::string error;

    bool operator==(const ContentResult&) const = default;
    static constexpr auto jsonFields() {
        using S = ContentResult;
        return std::tuple{json::field("delivery", &S::delivery),
                          json::field("history", &S::history, json::omitEmpty),
                          json::field("receipt", &S::receipt),
                          json::field("openRequested", &S::openRequested, json::defaulted),
                          json::field("error", &S::error, json::omitEmpty)};
    }
};

// A phone's current content job: a queued (durable) delivery or a direct one, the archive to
// stream when it carries a bundle, and where its one result goes.
struct ContentJob {
    bool durable = false;
    ContentDelivery delivery;
    std::string archive;  // empty: no archive
    std::shared_ptr<Channel<ContentResult>> result = std::make_shared<Channel<ContentResult>>(1);
};

}  // namespace corvane::transport
