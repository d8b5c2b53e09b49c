// The child widget that shows a terminal view through the GPU renderer: a QOpenGLWidget on a
// 3.3 core context, the renderer built in initializeGL and released before its context goes.
#pragma once

#include "corvane/termloom/view/gl_functions.hpp"
#include "corvane/termloom/view/metal_terminal_renderer.hpp"

#include <QOpenGLWidget>
#include <functional>
#include <memory>
#include <string>

namespace corvane::termloom::view {

class TerminalView;

// The context every GPU drawing of the view asks for.
QSurfaceFormat metalSurfaceFormat();

// Builds the renderer once on a context of its own with an offscreen surface, so that what
// stops it reaches setUseMetal's caller. Throws MetalError: deviceUnavailable without a 3.3
// core context, else the renderer's errors.
void probeMetalRenderer();

class MetalView final : public QOpenGLWidget {
  public:
    // `failed` runs, with the error's text, when the renderer cannot be built on this widget's
    // context (the first one, or the new one Qt makes after a move to another window).
    // The frame on the GPU is polled on `scheduler` (the view's, on the GUI thread).
    MetalView(TerminalView& terminalView, std::shared_ptr<TerminalScheduler> scheduler,
              std::function<void(const std::string&)> failed);
    ~MetalView() override;

    MetalTerminalRenderer* renderer() const { return renderer_.get(); }
    // Makes the fence each committed frame waits behind: a GL fence, or a test's own.
    std::function<std::unique_ptr<FrameFence>(const GlFunctions&)> makeFence =
        [](const GlFunctions& gl) { return std::make_unique<GlFrameFence>(gl); };

  protected:
    void initializeGL() override;
    void paintGL() override;

  private:
    void releaseRenderer();
    // Every FrameGate::pollInterval while a frame is on the GPU: once it is done, its buffers go
    // back to the pool and a draw skipped meanwhile is made up with one redraw.
    void schedulePoll();
    void pollFrame();

    TerminalView& terminalView_;
    std::shared_ptr<TerminalScheduler> scheduler_;
    std::function<void()> cancelPoll_;
    CursorBlinkTimer blinkTimer_;
    std::function<void(const std::string&)> failed_;
    // The renderer keeps a reference to the table: the table goes after it.
    GlFunctions gl_;
    std::unique_ptr<MetalTerminalRenderer> renderer_;
    QMetaObject::Connection contextEnds_;
};

}  // namespace corvane::termloom::view
