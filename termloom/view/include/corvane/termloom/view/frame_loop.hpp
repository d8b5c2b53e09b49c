// The GPU frame loop's rules: at most one frame on the GPU, a draw asked for meanwhile made up
// once afterwards, the frame's draw data built again while an atlas changes under it, the cursor
// blink timer, the frame's scale and the optional profiling intervals. The GUI thread never waits
// for the GPU: a frame's end is seen by polling its fence.
#pragma once

#include "corvane/termloom/terminal.hpp"
#include "corvane/termloom/terminal_options.hpp"
#include "corvane/termloom/view/frame_data.hpp"
#include "corvane/termloom/view/glyph_atlas.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace corvane::termloom::view {

// Tells whether the GPU finished a frame.
class FrameFence {
  public:
    virtual ~FrameFence() = default;
    virtual bool signalled() = 0;
};

// A GL fence behind the frame's commands, tested without waiting.
class GlFrameFence final : public FrameFence {
  public:
    explicit GlFrameFence(const GlFunctions& gl);
    ~GlFrameFence() override;
    bool signalled() override;

  private:
    const GlFunctions& gl_;
    GLsync sync_;
};

// One frame in flight, and the draws skipped while it is.
class FrameGate {
  public:
    // How often the view's scheduler polls the frame in flight.
    static constexpr std::chrono::nanoseconds pollInterval{16'670'000};

    explicit FrameGate(BufferPool& pool) : pool_(pool) {}

    // Whether a draw may start: false, with a redraw owed, while the frame in flight is not
    // done; a finished frame is released first.
    bool tryBegin();
    // A draw that could not get at its target: the redraw is owed to the next finished frame.
    void skip() { pendingRedraw_ = true; }
    // The frame now drawn goes to the GPU with the pool's frame buffers, behind `fence`.
    void commit(std::unique_ptr<FrameFence> fence);
    // The poll's work: once the frame in flight is done, release it and recycle its buffers;
    // true exactly once for any number of draws skipped meanwhile.
    bool poll();
    bool inFlight() const { return fence_ != nullptr; }

  private:
    void release();

    BufferPool& pool_;
    std::unique_ptr<FrameFence> fence_;
    std::vector<std::unique_ptr<GpuBuffer>> buffers_;
    bool pendingRedraw_ = false;
};

// Builds a frame's draw data by `buildPass`, again (with `emptyRowCache` first) while the pass
// reports an atlas change through `atlasInvalidated`, at most six times: the last time with both
// atlases frozen so that glyphs that do not fit are left out instead of resetting once more.
DrawData buildDrawData(GlyphAtlas& grayscale, GlyphAtlas& color, bool& atlasInvalidated,
                       const std::function<DrawData()>& buildPass,
                       const std::function<void()>& emptyRowCache);

// Whether the cursor blinks: a blinking style, shown, and focused unless focus is not tracked.
bool cursorShouldBlink(CursorStyle style, bool cursorHidden, bool tracksFocus, bool hasFocus);

// Flips the blink phase every 0.7 s while the cursor should blink; the phase is "on" whenever
// the timer starts or stops.
class CursorBlinkTimer {
  public:
    static constexpr std::chrono::milliseconds interval{700};

    // `redraw` runs after each flip.
    CursorBlinkTimer(std::shared_ptr<TerminalScheduler> scheduler, std::function<void()> redraw);
    ~CursorBlinkTimer();
    CursorBlinkTimer(const CursorBlinkTimer&) = delete;
    CursorBlinkTimer& operator=(const CursorBlinkTimer&) = delete;

    void update(bool shouldBlink);
    bool running() const { return static_cast<bool>(cancel_); }
    bool cursorBlinkOn() const { return on_; }

  private:
    void scheduleTick();

    std::shared_ptr<TerminalScheduler> scheduler_;
    std::function<void()> redraw_;
    std::function<void()> cancel_;
    bool on_ = true;
};

// Pixels per point of a frame: the override when there is one, else the window's, else the
// screen's, else 1; never below 1.
double frameScale(std::optional<double> override, std::optional<double> windowScale,
                  std::optional<double> screenScale);

// Profiling is on exactly when TERMLOOM_PROFILE is "1" (read once per process).
bool profileEnabledBy(const char* value);
bool profileEnabled();

// One named interval of a frame, written to the "MetalProfile" log when it ends if `enabled`.
class ProfileInterval {
  public:
    ProfileInterval(std::string_view name, bool enabled = profileEnabled());
    ~ProfileInterval();
    ProfileInterval(const ProfileInterval&) = delete;
    ProfileInterval& operator=(const ProfileInterval&) = delete;

  private:
    std::string_view name_;
    bool enabled_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace corvane::termloom::view
