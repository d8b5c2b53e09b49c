#include "metal_view.hpp"

#include "corvane/termloom/view/frame_data.hpp"
#include "corvane/termloom/view/gpu_geometry.hpp"
#include "corvane/termloom/view/terminal_view.hpp"

#include <QOffscreenSurface>
#include <QOpenGLContext>

namespace corvane::termloom::view {

QSurfaceFormat metalSurfaceFormat() {
    QSurfaceFormat format;
    format.setRenderableType(QSurfaceFormat::OpenGL);
    format.setVersion(3, 3);
    format.setProfile(QSurfaceFormat::CoreProfile);
    return format;
}

namespace {

bool isCoreContext(const QOpenGLContext& context) {
    const QSurfaceFormat made = context.format();
    return !context.isOpenGLES() && made.version() >= qMakePair(3, 3) &&
           made.profile() == QSurfaceFormat::CoreProfile;
}

bool loadFunctions(GlFunctions& gl, const QOpenGLContext& context) {
    return gl.load([&context](const char* name) {
        return reinterpret_cast<void*>(context.getProcAddress(name));
    });
}

}  // namespace

void probeMetalRenderer() {
    QOpenGLContext context;
    context.setFormat(metalSurfaceFormat());
    if (!context.create() || !isCoreContext(context))
        throw MetalError(MetalError::Kind::deviceUnavailable);
    QOffscreenSurface surface;
    surface.setFormat(context.format());
    surface.create();
    if (!surface.isValid() || !context.makeCurrent(&surface))
        throw MetalError(MetalError::Kind::deviceUnavailable);
    struct DoneCurrent {
        QOpenGLContext& context;
        ~DoneCurrent() { context.doneCurrent(); }
    } doneCurrent{context};
    GlFunctions gl;
    if (!loadFunctions(gl, context)) throw MetalError(MetalError::Kind::deviceUnavailable);
    // Built and released at once: only its errors matter here.
    MetalTerminalRenderer renderer(gl);
}

MetalView::MetalView(TerminalView& terminalView, std::shared_ptr<TerminalScheduler> scheduler,
                     std::function<void(const std::string&)> failed)
    : QOpenGLWidget(&terminalView),
      terminalView_(terminalView),
      scheduler_(std::move(scheduler)),
      blinkTimer_(scheduler_, [this] { update(); }),
      failed_(std::move(failed)) {
    setFormat(metalSurfaceFormat());
    // A frame skipped while the last one is on the GPU leaves the last picture in place.
    setUpdateBehavior(QOpenGLWidget::PartialUpdate);
    // Input belongs to the terminal view underneath.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
}

MetalView::~MetalView() {
    // The context outlives this class's part of the object: release on it now, and keep its
    // end from reaching members already gone.
    QObject::disconnect(contextEnds_);
    releaseRenderer();
}

void MetalView::releaseRenderer() {
    if (cancelPoll_) cancelPoll_();
    cancelPoll_ = nullptr;
    if (!renderer_) return;
    makeCurrent();
    renderer_.reset();
    doneCurrent();
}

void MetalView::initializeGL() {
    // Qt makes a new context when the widget moves to another window; the old one announced
    // its end first, and its objects went with the renderer then.
    QObject::disconnect(contextEnds_);
    contextEnds_ = connect(context(), &QOpenGLContext::aboutToBeDestroyed, this,
                           [this] { releaseRenderer(); });
    try {
        if (!isCoreContext(*context()) || !loadFunctions(gl_, *context()))
            throw MetalError(MetalError::Kind::deviceUnavailable);
        renderer_ = std::make_unique<MetalTerminalRenderer>(gl_);
    } catch (const std::exception& error) {
        renderer_.reset();
        failed_(error.what());
    }
}

void MetalView::paintGL() {
    if (!renderer_) return;
    // Qt has bound the widget's framebuffer already: no intervals for taking a drawable.
    const ProfileInterval draw("Metal.Draw");
    FrameGate& gate = renderer_->frameGate();
    if (!gate.tryBegin()) {
        schedulePoll();
        return;
    }
    Terminal& terminal = terminalView_.getTerminal();
    blinkTimer_.update(cursorShouldBlink(terminal.options().cursorStyle, terminal.cursorHidden,
                                         terminalView_.caretView().tracksFocus,
                                         terminalView_.hasFocus()));
    // Qt's viewport covers the widget's framebuffer: a frame drawn at another scale than the
    // framebuffer's is stretched over it.
    renderer_->drawFrame(terminalView_,
                         frameScale(terminalView_.metalScaleFactorOverride,
                                    terminalView_.backingScaleFactor(), std::nullopt),
                         blinkTimer_.cursorBlinkOn());
    {
        const ProfileInterval commit("Metal.Commit");
        gate.commit(makeFence(gl_));
    }
    schedulePoll();
}

void MetalView::schedulePoll() {
    if (cancelPoll_) return;
    cancelPoll_ = scheduler_->scheduleAfter(FrameGate::pollInterval, [this] {
        cancelPoll_ = nullptr;
        pollFrame();
    });
}

void MetalView::pollFrame() {
    if (!renderer_) return;
    FrameGate& gate = renderer_->frameGate();
    // The fence and the buffers belong to this widget's context.
    makeCurrent();
    const bool redraw = gate.poll();
    doneCurrent();
    if (redraw) {
        update();
    } else if (gate.inFlight()) {
        schedulePoll();
    }
}

}  // namespace corvane::termloom::view
