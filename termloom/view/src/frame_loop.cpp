/*
 * Paces the drawing of frames and rebuilds a frame's data when the glyph atlases change under it.
 * FrameGate allows one frame in flight: tryBegin refuses while the last fence is pending, commit
 * stores the new fence with the buffers it guards, and poll tells when a refused draw has become
 * due. CursorBlinkTimer keeps the blink phase by scheduling one tick after another.
 */
#include "corvane/termloom/view/frame_loop.hpp"

#include "corvane/platform/log.hpp"
#include "metal_atlas_log.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace corvane::termloom::view {
namespace {

const log::Logger& profileLog() {
    static const log::Logger instance("net.halberk.corvane", "MetalProfile");
    return instance;
}

// Five passes may be thrown away; a sixth then runs with both atlases frozen and is kept whatever
// happens.
constexpr int maxRebuildPasses = 5;

}  // namespace

GlFrameFence::GlFrameFence(const GlFunctions& gl)
    : gl_(gl), sync_(gl.FenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0)) {
    // Flushed, so that the fence is sure to signal without anyone waiting on it.
    gl_.Flush();
}

GlFrameFence::~GlFrameFence() {
    if (sync_ != nullptr) gl_.DeleteSync(sync_);
}

bool GlFrameFence::signalled() {
    // A fence that could not be created, or whose wait fails, counts as signalled, since otherwise
    // the gate would stay shut for good.
    if (sync_ == nullptr) return true;
    // Timeout 0: asks, never waits.
    const GLenum state = gl_.ClientWaitSync(sync_, 0, 0);
    return state == GL_ALREADY_SIGNALED || state == GL_CONDITION_SATISFIED ||
           state == GL_WAIT_FAILED;
}

void FrameGate::release() {
    fence_.reset();
    pool_.recycle(std::move(buffers_));
    buffers_.clear();
}

// Returns true when nothing is in flight any more; the caller then draws and ends with commit.
bool FrameGate::tryBegin() {
    if (fence_ != nullptr) {
        if (!fence_->signalled()) {
            pendingRedraw_ = true;
            return false;
        }
        release();
        // This draw is the one that was owed.
        pendingRedraw_ = false;
    }
    return true;
}

void FrameGate::commit(std::unique_ptr<FrameFence> fence) {
    fence_ = std::move(fence);
    // Takes the pool's buffers filled so far, so commit has to follow the encoding of the frame.
    buffers_ = pool_.takeFrameBuffers();
}

bool FrameGate::poll() {
    if (fence_ == nullptr || !fence_->signalled()) return false;
    release();
    // Reports an owed draw once and clears it, so one refusal leads to one redraw.
    return std::exchange(pendingRedraw_, false);
}

// `buildPass` must set `atlasInvalidated` when it changes an atlas. Data from before the change
// may point at old positions, so the row cache is emptied and the frame is built again.
DrawData buildDrawData(GlyphAtlas& grayscale, GlyphAtlas& color, bool& atlasInvalidated,
                       const std::function<DrawData()>& buildPass,
                       const std::function<void()>& emptyRowCache) {
    int passes = 0;
    DrawData data;
    while (true) {
        if (passes == maxRebuildPasses) {
            atlasLog().fault(
                "glyph working set exceeds max atlas capacity; some glyphs will be skipped this "
                "frame");
            grayscale.setFrozen(true);
            color.setFrozen(true);
        }
        atlasInvalidated = false;
        data = buildPass();
        if (!atlasInvalidated || passes >= maxRebuildPasses) break;
        emptyRowCache();
        ++passes;
        atlasLog().info("glyph atlas changed during frame build; rebuild pass {}/{}", passes,
                        maxRebuildPasses);
    }
    // Frozen for this frame alone: the next one may grow or reset the atlases again.
    grayscale.setFrozen(false);
    color.setFrozen(false);
    return data;
}

bool cursorShouldBlink(CursorStyle style, bool cursorHidden, bool tracksFocus, bool hasFocus) {
    const bool blinkingStyle = style == CursorStyle::blinkBlock ||
                               style == CursorStyle::blinkUnderline ||
                               style == CursorStyle::blinkBar;
    return blinkingStyle && !cursorHidden && (!tracksFocus || hasFocus);
}

CursorBlinkTimer::CursorBlinkTimer(std::shared_ptr<TerminalScheduler> scheduler,
                                   std::function<void()> redraw)
    : scheduler_(std::move(scheduler)), redraw_(std::move(redraw)) {}

CursorBlinkTimer::~CursorBlinkTimer() {
    if (cancel_) cancel_();
}

void CursorBlinkTimer::scheduleTick() {
    cancel_ = scheduler_->scheduleAfter(interval, [this] {
        on_ = !on_;
        // Rearmed before the redraw, so that a redraw that stops the blinking finds the new tick
        // to cancel.
        scheduleTick();
        redraw_();
    });
}

void CursorBlinkTimer::update(bool shouldBlink) {
    if (shouldBlink == running()) return;
    if (shouldBlink) {
        on_ = true;
        scheduleTick();
    } else {
        std::exchange(cancel_, {})();
        // Stopping leaves the cursor in its visible phase.
        on_ = true;
    }
}

double frameScale(std::optional<double> override, std::optional<double> windowScale,
                  std::optional<double> screenScale) {
    const double scale = override      ? *override
                         : windowScale ? *windowScale
                                       : screenScale.value_or(1);
    // Scales below 1 are raised: 0.5 gives 1.
    return std::max(scale, 1.0);
}

bool profileEnabledBy(const char* value) {
    return value != nullptr && std::strcmp(value, "1") == 0;
}

bool profileEnabled() {
    // Read once; later changes to the environment have no effect.
    static const bool enabled = profileEnabledBy(std::getenv("TERMLOOM_PROFILE"));
    return enabled;
}

ProfileInterval::ProfileInterval(std::string_view name, bool enabled)
    : name_(name), enabled_(enabled), start_(std::chrono::steady_clock::now()) {}

ProfileInterval::~ProfileInterval() {
    if (!enabled_) return;
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start_);
    profileLog().debug("{} {} us", name_, elapsed.count());
}

}  // namespace corvane::termloom::view
