// Reads arbitrary bytes as each control body the host takes from a phone on the media and request
// channels (catalog, selection, preview, motion start and stop, feedback, audio and microphone,
// clipboard fetch and update, application menu fetch and invoke) and applies the checks the host's
// handlers apply before they act. A body that passes must encode to JSON that decodes to a body
// encoding the same way again, so that what the host accepted is what it would echo.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../../transport/src/media_controls.hpp"
#include "../../transport/src/share_controls.hpp"
#include "corvane/transport/application_menu.hpp"
#include "corvane/transport/clipboard.hpp"
#include "corvane/transport/dispatch.hpp"
#include "corvane/transport/error.hpp"
#include "corvane/transport/media.hpp"

namespace {

using namespace corvane;
using namespace corvane::transport;

// Decodes `text` as Body; when `accepted` passes it, the encoding must be stable.
template <class Body, class Accepted>
void checkBody(std::string_view text, Accepted accepted) {
    auto body = json::tryDecode<Body>(text);
    if (!body || !accepted(*body)) return;
    std::string encoded;
    try {
        encoded = json::encode(*body);
    } catch (const json::EncodeError&) {
        return;  // the host answers such a body with nothing
    }
    auto again = json::tryDecode<Body>(encoded);
    if (!again || json::encode(*again) != encoded) std::abort();
}

bool validAudioControl(const AudioControl& control) {
    if (!validRequestID(control.requestID)) return false;
    if (control.type == "start-microphone" && !control.configuration) return false;
    return !control.configuration || validAudioConfiguration(*control.configuration);
}

bool validMenuSnapshotIfAny(const ApplicationMenuResponse& response) {
    if (!response.snapshot) return true;
    try {
        validateApplicationMenuSnapshot(*response.snapshot);
        return true;
    } catch (const Error&) {
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    checkBody<SourceCatalogControl>(text, [](const auto&) { return true; });
    checkBody<SourceSelectionControl>(text, [](const auto&) { return true; });
    checkBody<SourcePreviewControl>(text, [](const SourcePreviewControl& body) {
        return validPreviewRequestID(body.requestID) &&
               body.maximumDimension >= minimumPreviewDimension &&
               body.maximumDimension <= maximumPreviewDimension;
    });
    checkBody<MotionStartControl>(text, [](const MotionStartControl& body) {
        return validRequestID(body.requestID) &&
               body.maximumDatagramBytes >= minimumMotionDatagramPayload &&
               body.maximumDatagramBytes <= maximumMotionDatagramPayload &&
               body.maximumFramesPerSecond <= maximumMotionFramesPerSecond &&
               validViewport(body.viewport);
    });
    checkBody<MotionIDControl>(text, [](const auto&) { return true; });
    checkBody<MediaFeedbackControl>(
        text, [](const MediaFeedbackControl& body) { return validMediaFeedback(body.feedback); });
    checkBody<AudioControl>(text, validAudioControl);
    checkBody<ClipboardFetchControl>(
        text, [](const ClipboardFetchControl& body) { return body.type == "clipboard-fetch"; });
    checkBody<ClipboardUpdateControl>(text, [](const ClipboardUpdateControl& body) {
        return body.type == "clipboard-update" && validClipboardUpdate(body.update);
    });
    checkBody<ApplicationMenuFetchControl>(text, [](const ApplicationMenuFetchControl& body) {
        return body.type == "application-menu";
    });
    checkBody<ApplicationMenuInvokeControl>(text, [](const ApplicationMenuInvokeControl& body) {
        return body.type == "application-menu-invoke" && validRequestID(body.sessionID) &&
               validApplicationMenuItemID(body.itemID);
    });
    // The host app's menu answer reaches the phone in this reply; the phone checks it the same way.
    checkBody<ApplicationMenuResponse>(text, validMenuSnapshotIfAny);
    return 0;
}
