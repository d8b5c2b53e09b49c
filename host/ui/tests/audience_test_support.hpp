// What the audience model's and window's tests share: a small deck, its shows, reports and
// snapshots, and ScriptedRelayFake, a scripted stand-in for the service's presentation relay
// (the relay runs in the service, out of reach of these tests): each request waits until the
// test answers it, so every step of the model's two loops is in the test's hands.
#pragma once

#include <deque>
#include <map>
#include <stdexcept>
#include <string>

#include "audience/audience_model.hpp"
#include "corvane/platform/actor.hpp"
#include "corvane/platform/sync.hpp"

namespace corvane::host::ui::audience_test {

using core::PresentationCommand;
using core::PresentationControl;
using core::PresentationShow;
using core::PresentationShowReport;

inline const std::string audienceDeckText =
    "---\ndeck: 1\ntitle: Audience\n---\n\n"
    "<!-- id: one -->\n# One\n\n---\n\n"
    "<!-- id: two -->\n# Two\n\n---\n\n"
    "<!-- id: three -->\n# Three\n";

class ScriptedRelayFake {
  public:
    struct Pending {
        json::MutableValue request;
        Gate<std::optional<std::string>> reply;  // none: the request fails
    };

    AudienceModel::Command command() {
        return [this](std::string request) { return carry(this, std::move(request)); };
    }
    // Every request so far, in order.
    const std::vector<json::MutableValue>& sent() const { return sent_; }
    bool waiting(std::string_view action) const { return find(action) != pending_.end(); }
    // Answers the oldest waiting request of `action` and returns it.
    json::MutableValue answer(std::string_view action, std::optional<std::string> reply) {
        auto found = find(action);
        if (found == pending_.end()) throw std::logic_error("no waiting " + std::string(action));
        Pending pending = std::move(*found);
        pending_.erase(found);
        pending.reply.complete(std::move(reply));
        return std::move(pending.request);
    }

  private:
    static asio::awaitable<std::string> carry(ScriptedRelayFake* self, std::string text) {
        json::MutableValue request = json::MutableValue::parse(text);
        self->sent_.push_back(request);
        Gate<std::optional<std::string>> reply;
        self->pending_.push_back({std::move(request), reply});
        std::optional<std::string> outcome = co_await awaitGate(reply);
        if (!outcome) throw std::runtime_error("The Corvane service is not reachable.");
        co_return std::move(*outcome);
    }
    std::deque<Pending>::iterator find(std::string_view action) {
        for (auto it = pending_.begin(); it != pending_.end(); ++it)
            if (*it->request.find("action")->string() == action) return it;
        return pending_.end();
    }
    std::deque<Pending>::const_iterator find(std::string_view action) const {
        return const_cast<ScriptedRelayFake*>(this)->find(action);
    }

    std::vector<json::MutableValue> sent_;
    std::deque<Pending> pending_;
};

inline PresentationShow audienceShow(const std::string& revision, std::string showID = "show-1") {
    return *PresentationShow::start(std::move(showID),
                                    core::PresentationDeck::parse(audienceDeckText).route(revision),
                                    std::nullopt);
}

inline std::string snapshotReply(const std::map<std::string, std::string>& assets = {}) {
    return R"({"snapshot":)" +
           json::encode(core::PresentationSnapshot{audienceDeckText,
                                                   core::PresentationTheme::technical(), assets}) +
           "}";
}

inline std::string reportReply(const std::optional<PresentationShowReport>& report,
                               std::string cursors = R"("generation":1,"reports":1)") {
    std::string out = "{" + cursors;
    if (report)
        out += std::string(cursors.empty() ? "" : ",") + R"("show":)" + json::encode(*report);
    return out + "}";
}

inline PresentationShowReport reportOf(const PresentationShow& show) {
    return PresentationShowReport::of("deck-1", std::nullopt, show, true, std::nullopt);
}

inline std::string controlsReply(const std::vector<PresentationControl>& controls) {
    return R"({"macControls":)" + json::encode(controls) + "}";
}

inline const json::MutableValue* member(const json::MutableValue& request, std::string_view key) {
    return request.find(key);
}
inline std::string memberText(const json::MutableValue& request, std::string_view key) {
    const json::MutableValue* found = request.find(key);
    return found ? found->encode() : "absent";
}

}  // namespace corvane::host::ui::audience_test
