// The six GL programs of the renderer, built from seven GLSL 330 functions compiled into this
// library, and the one sampler of every textured draw.
#pragma once

#include "corvane/termloom/view/gl_functions.hpp"

#include <array>
#include <memory>
#include <string>

namespace corvane::termloom::view {

enum class GpuProgram {
    text,      // GlyphVertex quads sampling a colour texture (images, the cursor's colour glyph)
    textGray,  // GlyphVertex quads sampling the coverage atlas
    color,     // ColorVertex triangles
    cellText,  // one quad per TextCell, sampling the colour atlas
    cellTextGray,  // one quad per TextCell, sampling the coverage atlas
    cellColor,     // one quad per ColorCell
};
inline constexpr int gpuProgramCount = 6;

// The seven shader functions.
struct ShaderSources {
    std::string textVertex;
    std::string cellTextVertex;
    std::string textFragment;
    std::string textFragmentGray;
    std::string colorVertex;
    std::string cellColorVertex;
    std::string colorFragment;
};
const ShaderSources& builtInShaderSources();

class GpuPrograms {
  public:
    // Throws MetalError: shaderCompilationFailed with the compiler's log, pipelineCreationFailed
    // "text/color/cell" when a program does not link, samplerUnavailable.
    static std::unique_ptr<GpuPrograms> create(
        const GlFunctions& gl, const ShaderSources& sources = builtInShaderSources());
    ~GpuPrograms();
    GpuPrograms(const GpuPrograms&) = delete;
    GpuPrograms& operator=(const GpuPrograms&) = delete;

    GLuint program(GpuProgram which) const { return programs_[static_cast<int>(which)]; }
    GLuint sampler() const { return sampler_; }

    // Makes `which` current with its blending and viewport (the drawable's pixel size), its
    // texture unit 0 bound to the sampler.
    void use(GpuProgram which, float viewportWidth, float viewportHeight) const;
    // Points the current program's inputs at `buffer`'s records, from its first byte.
    void bindRecords(GpuProgram which, GLuint buffer) const;
    // Draws `count` records of a cell program (six vertices each) or `count` vertices of a
    // free-vertex one, as triangles from the first.
    void draw(GpuProgram which, int count) const;

  private:
    explicit GpuPrograms(const GlFunctions& gl) : gl_(gl) {}

    const GlFunctions& gl_;
    std::array<GLuint, gpuProgramCount> programs_{};
    std::array<GLint, gpuProgramCount> viewportLocations_{};
    GLuint sampler_ = 0;
    GLuint vertexArray_ = 0;
};

}  // namespace corvane::termloom::view
