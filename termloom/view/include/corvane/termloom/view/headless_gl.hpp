// An OpenGL 3.3 core context without any window: EGL on the surfaceless platform, drawing into a
// framebuffer object of its own. Headless drawing (tests, benchmarks, the replay tool) uses it.
#pragma once

#include "corvane/termloom/view/gl_functions.hpp"

#include <QImage>
#include <memory>
#include <optional>

namespace corvane::termloom::view {

class HeadlessGlContext {
  public:
    // Nothing when EGL offers no surfaceless display or no 3.3 core context.
    static std::unique_ptr<HeadlessGlContext> create();
    ~HeadlessGlContext();
    HeadlessGlContext(const HeadlessGlContext&) = delete;
    HeadlessGlContext& operator=(const HeadlessGlContext&) = delete;

    const GlFunctions& gl() const { return gl_; }
    void makeCurrent();

    // Binds a framebuffer of `width` × `height` RGBA8 pixels (made anew when the size changes).
    void bindFramebuffer(int width, int height);
    // The bound framebuffer's pixels, top row first, as premultiplied ARGB.
    QImage readFramebuffer() const;

  private:
    HeadlessGlContext() = default;
    void releaseFramebuffer();

    void* display_ = nullptr;
    void* context_ = nullptr;
    GlFunctions gl_;
    GLuint framebuffer_ = 0;
    GLuint colorTexture_ = 0;
    int width_ = 0;
    int height_ = 0;
};

}  // namespace corvane::termloom::view
