/*
 * Opens an OpenGL 3.3 core context through EGL without a window and gives it an off-screen
 * framebuffer that can be read back as a QImage. create returns a loaded context or null; a caller
 * then binds a framebuffer of the wanted size, draws, and reads it. Framebuffer and colour texture
 * are kept until the size changes or the context goes.
 */
#include "corvane/termloom/view/headless_gl.hpp"

#include <EGL/egl.h>
#include <EGL/eglext.h>

namespace corvane::termloom::view {

std::unique_ptr<HeadlessGlContext> HeadlessGlContext::create() {
    auto getPlatformDisplay = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
        eglGetProcAddress("eglGetPlatformDisplayEXT"));
    // The entry point comes from an EGL extension and may be absent.
    if (getPlatformDisplay == nullptr) return nullptr;
    EGLDisplay display =
        getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (display == EGL_NO_DISPLAY || eglInitialize(display, nullptr, nullptr) != EGL_TRUE)
        return nullptr;
    // Must precede eglCreateContext, since EGL otherwise creates OpenGL ES contexts.
    if (eglBindAPI(EGL_OPENGL_API) != EGL_TRUE) return nullptr;
    // Surface type 0 asks for none; the default would demand window support.
    const EGLint configAttributes[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_SURFACE_TYPE, 0,
                                       EGL_NONE};
    EGLConfig config = nullptr;
    EGLint configs = 0;
    // The call can succeed and still match nothing, hence the count.
    if (eglChooseConfig(display, configAttributes, &config, 1, &configs) != EGL_TRUE || configs < 1)
        return nullptr;
    const EGLint contextAttributes[] = {EGL_CONTEXT_MAJOR_VERSION,
                                        3,
                                        EGL_CONTEXT_MINOR_VERSION,
                                        3,
                                        EGL_CONTEXT_OPENGL_PROFILE_MASK,
                                        EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                                        EGL_NONE};
    EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, contextAttributes);
    if (context == EGL_NO_CONTEXT) return nullptr;
    // From here on the destructor destroys the context, also when load fails below.
    std::unique_ptr<HeadlessGlContext> result(new HeadlessGlContext());
    result->display_ = display;
    result->context_ = context;
    result->makeCurrent();
    if (!result->gl_.load(
            [](const char* name) { return reinterpret_cast<void*>(eglGetProcAddress(name)); }))
        return nullptr;
    return result;
}

HeadlessGlContext::~HeadlessGlContext() {
    // GL deletes act on the current context, so this one is made current before its objects go. It
    // is then detached so that destroying it need not wait.
    makeCurrent();
    releaseFramebuffer();
    eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(display_, context_);
    // The display stays initialised: EGL hands every caller the same one, and other contexts
    // of this process may still use it.
}

void HeadlessGlContext::makeCurrent() {
    eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, context_);
}

void HeadlessGlContext::releaseFramebuffer() {
    if (framebuffer_ == 0) return;
    gl_.DeleteFramebuffers(1, &framebuffer_);
    gl_.DeleteTextures(1, &colorTexture_);
    framebuffer_ = colorTexture_ = 0;
}

void HeadlessGlContext::bindFramebuffer(int width, int height) {
    if (framebuffer_ == 0 || width != width_ || height != height_) {
        releaseFramebuffer();
        gl_.GenTextures(1, &colorTexture_);
        gl_.BindTexture(GL_TEXTURE_2D, colorTexture_);
        // No pixels are given, so the contents are undefined until the caller clears or draws.
        gl_.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                       nullptr);
        gl_.GenFramebuffers(1, &framebuffer_);
        gl_.BindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
        gl_.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, colorTexture_,
                                 0);
        width_ = width;
        height_ = height;
    }
    // Also rebinds on reuse, since another framebuffer may have been bound meanwhile.
    gl_.BindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    gl_.Viewport(0, 0, width, height);
}

// Reads whichever framebuffer is bound, with the size last given to bindFramebuffer, so that one
// must still be bound.
QImage HeadlessGlContext::readFramebuffer() const {
    QImage image(width_, height_, QImage::Format_RGBA8888_Premultiplied);
    gl_.PixelStorei(GL_PACK_ALIGNMENT, 4);
    gl_.ReadPixels(0, 0, width_, height_, GL_RGBA, GL_UNSIGNED_BYTE, image.bits());
    // GL's first row is the bottom one.
    return image.mirrored(false, true).convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

}  // namespace corvane::termloom::view
