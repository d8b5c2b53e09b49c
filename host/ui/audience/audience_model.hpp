// The state behind the audience window: the slide that a show run on the phone presents to its
// audience, followed through one long poll of the service's presentation relay, and the show
// itself while the phone has handed it to this computer, driven by a second long poll (the
// phone's controls, its take-back) and by the presenter's keys.
//
// Every operation runs on the main executor; the service requests wait off it (the command
// function's own work), and reading a deck version's files and parsing its text run on a pool.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/core/presentation_deck.hpp"
#include "corvane/core/presentation_show.hpp"
#include "corvane/core/presentation_theme.hpp"
#include "corvane/host/notification_records.hpp"
#include "corvane/platform/json_mutable.hpp"
#include "corvane/platform/published.hpp"
#include "corvane/presentations/slide_assets.hpp"

namespace corvane {
class ElasticThreadPool;
}
namespace corvane::host {
class CorvaneServiceClient;
}

namespace corvane::host::ui {

class AudienceModel : public std::enable_shared_from_this<AudienceModel> {
  public:
    using Reply = AudienceReply;

    // The six arguments of the slide view.
    struct Frame {
        core::PresentationSlide slide;
        core::PresentationTheme theme;
        core::PresentationAspect aspect = core::PresentationAspect::wide;
        std::int64_t step = 0;
        presentations::SlideAssets assets;
        core::PresentationShowValues values;
    };

    // One decoded deck version.
    struct Version {
        core::PresentationDeck deck;
        core::PresentationTheme theme;
        presentations::SlideAssets assets;
    };

    enum class KeyResult { handled, ignored };

    // Sends one request (its JSON text) to the service and answers the reply payload's text;
    // throws on any failure of the request.
    using Command = std::function<asio::awaitable<std::string>(std::string request)>;

    static constexpr std::chrono::milliseconds pollWait{20000};
    static constexpr std::chrono::seconds requestLimit{30};
    static constexpr std::chrono::seconds retryDelay{5};
    // While the phone's take-back is pending the relay answers at once; the own loop then waits
    // this long between polls.
    static constexpr std::chrono::milliseconds takebackPause{250};
    static constexpr std::size_t keptVersions = 8;
    // What one deck version may read of the files the service names.
    static constexpr std::size_t maximumAssetBytes = 64u << 20;
    static constexpr std::size_t maximumVersionBytes = 256u << 20;

    static const std::string& unreachableNote();
    static const std::string& waitingNote();
    static const std::string& missingVersionNote();

    // The service's presentation request with its 30-second limit.
    static Command serviceCommand(CorvaneServiceClient& client);

    // `pool` runs the file reads and deck parsing and must outlive the model.
    static std::shared_ptr<AudienceModel> create(asio::any_io_executor main, Command command,
                                                 ElasticThreadPool& pool);

    const asio::any_io_executor& executor() const noexcept { return main_; }
    Published<std::optional<Frame>>& frame() noexcept { return frame_; }
    Published<std::optional<std::string>>& note() noexcept { return note_; }
    // Whether this computer holds the show, and then whether its output is blanked.
    bool owns() const noexcept { return owned_.has_value(); }
    bool ownedShowBlanked() const noexcept { return owned_ && owned_->show.blanked(); }
    std::size_t cachedVersionCount() const noexcept { return versions_.size(); }
    bool hasVersion(const std::string& revision) const { return versions_.count(revision) != 0; }

    // The two loops; each returns when its task is cancelled.
    asio::awaitable<void> follow();
    asio::awaitable<void> own();
    // One presenter command (next, back, blank) to the show held here.
    KeyResult ownerApply(const core::PresentationCommand& command);
    // Gives a held show back to the phone.
    void handBack();

  private:
    struct Owned {
        std::string deck;
        core::PresentationShow show;
    };

    AudienceModel(asio::any_io_executor main, Command command, ElasticThreadPool& pool);
    asio::awaitable<Reply> command(json::MutableValue request);
    asio::awaitable<void> show(std::optional<core::PresentationShowReport> report);
    asio::awaitable<std::shared_ptr<const Version>> snapshot(std::string revision);
    void render();
    asio::awaitable<void> sendReport();
    asio::awaitable<void> sendEnded(core::PresentationShow show);
    void startDetached(asio::awaitable<void> work);
    json::MutableValue ownedReport() const;
    void setNote(std::optional<std::string> note);
    void clearFrame();

    asio::any_io_executor main_;
    Command command_;
    ElasticThreadPool& pool_;
    Published<std::optional<Frame>> frame_;
    Published<std::optional<std::string>> note_;
    std::map<std::string, std::shared_ptr<const Version>> versions_;
    std::optional<Owned> owned_;
    std::vector<core::PresentationControlReceipt> receipts_;
};

}  // namespace corvane::host::ui
