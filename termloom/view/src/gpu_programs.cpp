/*
 * Compiles the GLSL sources, links them into the programs that GpuProgram selects and sets up the
 * state a draw needs. create returns a complete set or throws. After that, use selects program,
 * viewport, vertex array and blending, bindRecords describes the buffer's layout to the bound
 * vertex array, and draw issues the triangles; they have to run in that order, with the GL context
 * current. Plain programs take ready vertices, six to a quad, while cell programs take one record
 * per instance and build the corners in the vertex shader.
 */
#include "corvane/termloom/view/gpu_programs.hpp"

#include "corvane/termloom/view/gpu_records.hpp"
#include "corvane/termloom/view/terminal_view.hpp"

#include <cstdint>

namespace corvane::termloom::view {
namespace {

// Pixel position p lands at 2p / viewport - 1 on both axes (bottom-left origin).
constexpr const char* textVertexSource = R"(#version 330 core
layout(location = 0) in vec2 position;
layout(location = 1) in vec2 texCoord;
layout(location = 2) in vec4 color;
uniform vec2 viewport;
out vec2 fragmentTexCoord;
out vec4 fragmentColor;
void main() {
    gl_Position = vec4(2.0 * position / viewport - 1.0, 0.0, 1.0);
    fragmentTexCoord = texCoord;
    fragmentColor = color;
}
)";

// One record per instance; the vertex index picks the corner of the record's two triangles.
constexpr const char* cellTextVertexSource = R"(#version 330 core
layout(location = 0) in vec2 position;
layout(location = 1) in vec2 size;
layout(location = 2) in vec2 texOrigin;
layout(location = 3) in vec2 texSize;
layout(location = 4) in vec4 color;
uniform vec2 viewport;
out vec2 fragmentTexCoord;
out vec4 fragmentColor;
const vec2 corners[6] = vec2[6](vec2(0.0, 0.0), vec2(1.0, 0.0), vec2(0.0, 1.0),
                                vec2(1.0, 0.0), vec2(1.0, 1.0), vec2(0.0, 1.0));
void main() {
    vec2 corner = corners[gl_VertexID];
    gl_Position = vec4(2.0 * (position + corner * size) / viewport - 1.0, 0.0, 1.0);
    fragmentTexCoord = texOrigin + corner * texSize;
    fragmentColor = color;
}
)";

// Colour glyphs and images are premultiplied and carry white; the vertex colour scales them.
constexpr const char* textFragmentSource = R"(#version 330 core
in vec2 fragmentTexCoord;
in vec4 fragmentColor;
uniform sampler2D glyphTexture;
out vec4 outColor;
void main() {
    outColor = texture(glyphTexture, fragmentTexCoord) * fragmentColor;
}
)";

// The colour weighted by the sampled coverage, premultiplied.
constexpr const char* textFragmentGraySource = R"(#version 330 core
in vec2 fragmentTexCoord;
in vec4 fragmentColor;
uniform sampler2D glyphTexture;
out vec4 outColor;
void main() {
    float alpha = fragmentColor.a * texture(glyphTexture, fragmentTexCoord).r;
    outColor = vec4(fragmentColor.rgb * alpha, alpha);
}
)";

// Location 1 is left out: bindRecords feeds ColorVertex's unused field there, which keeps the
// colour at location 2.
constexpr const char* colorVertexSource = R"(#version 330 core
layout(location = 0) in vec2 position;
layout(location = 2) in vec4 color;
uniform vec2 viewport;
out vec4 fragmentColor;
void main() {
    gl_Position = vec4(2.0 * position / viewport - 1.0, 0.0, 1.0);
    fragmentColor = color;
}
)";

// For a record at (10, 20) sized (4, 8), vertex 4 takes corner (1, 1) and lands at (14, 28) before
// the viewport mapping. The locations follow the order of the ColorCell inputs in bindRecords.
constexpr const char* cellColorVertexSource = R"(#version 330 core
layout(location = 0) in vec2 position;
layout(location = 1) in vec2 size;
layout(location = 2) in vec4 color;
uniform vec2 viewport;
out vec4 fragmentColor;
const vec2 corners[6] = vec2[6](vec2(0.0, 0.0), vec2(1.0, 0.0), vec2(0.0, 1.0),
                                vec2(1.0, 0.0), vec2(1.0, 1.0), vec2(0.0, 1.0));
void main() {
    gl_Position = vec4(2.0 * (position + corners[gl_VertexID] * size) / viewport - 1.0, 0.0, 1.0);
    fragmentColor = color;
}
)";

// Straight colour; the colour programs blend by source alpha.
constexpr const char* colorFragmentSource = R"(#version 330 core
in vec4 fragmentColor;
out vec4 outColor;
void main() {
    outColor = fragmentColor;
}
)";

bool isCellProgram(GpuProgram which) {
    return which == GpuProgram::cellText || which == GpuProgram::cellTextGray ||
           which == GpuProgram::cellColor;
}

// Decides both blending and sampler binding in use, so a program added without a texture must be
// excluded here.
bool isTextProgram(GpuProgram which) {
    return which != GpuProgram::color && which != GpuProgram::cellColor;
}

std::string shaderLog(const GlFunctions& gl, GLuint shader) {
    GLint length = 0;
    gl.GetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
    // At least one byte, so there is room for the terminator even when the log is empty; written
    // does not count that terminator, hence the resize.
    std::string text(static_cast<std::size_t>(std::max(length, 1)), '\0');
    GLsizei written = 0;
    gl.GetShaderInfoLog(shader, static_cast<GLsizei>(text.size()), &written, text.data());
    text.resize(static_cast<std::size_t>(written));
    return text;
}

}  // namespace

const ShaderSources& builtInShaderSources() {
    // Built on the first call and shared afterwards. The order must follow the fields of
    // ShaderSources, since the strings are matched by position alone.
    static const ShaderSources sources{
        textVertexSource,  cellTextVertexSource,  textFragmentSource, textFragmentGraySource,
        colorVertexSource, cellColorVertexSource, colorFragmentSource};
    return sources;
}

std::unique_ptr<GpuPrograms> GpuPrograms::create(const GlFunctions& gl,
                                                 const ShaderSources& sources) {
    // Owned from the start, so a throw further down runs the destructor and frees the programs
    // made so far.
    std::unique_ptr<GpuPrograms> result(new GpuPrograms(gl));
    // Shaders are released when this scope ends, linked or not.
    struct Shaders {
        const GlFunctions& gl;
        std::vector<GLuint> names;
        ~Shaders() {
            for (GLuint name : names)
                gl.DeleteShader(name);
        }
    } shaders{gl, {}};
    auto compile = [&](GLenum stage, const std::string& source) {
        const GLuint shader = gl.CreateShader(stage);
        // Recorded before compiling, so the shader is deleted even when the check below throws.
        shaders.names.push_back(shader);
        const char* text = source.c_str();
        gl.ShaderSource(shader, 1, &text, nullptr);
        gl.CompileShader(shader);
        GLint compiled = GL_FALSE;
        gl.GetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
        if (compiled != GL_TRUE)
            throw MetalError(MetalError::Kind::shaderCompilationFailed, shaderLog(gl, shader));
        return shader;
    };
    const GLuint textVertex = compile(GL_VERTEX_SHADER, sources.textVertex);
    const GLuint cellTextVertex = compile(GL_VERTEX_SHADER, sources.cellTextVertex);
    const GLuint textFragment = compile(GL_FRAGMENT_SHADER, sources.textFragment);
    const GLuint textFragmentGray = compile(GL_FRAGMENT_SHADER, sources.textFragmentGray);
    const GLuint colorVertex = compile(GL_VERTEX_SHADER, sources.colorVertex);
    const GLuint cellColorVertex = compile(GL_VERTEX_SHADER, sources.cellColorVertex);
    const GLuint colorFragment = compile(GL_FRAGMENT_SHADER, sources.colorFragment);

    // Indexed by the numeric value of GpuProgram, as in use, so the order must match the enum. A
    // shader may serve two programs: textVertex goes with both the coloured and the gray fragment
    // stage.
    const std::pair<GLuint, GLuint> stages[gpuProgramCount] = {
        {textVertex, textFragment},         {textVertex, textFragmentGray},
        {colorVertex, colorFragment},       {cellTextVertex, textFragment},
        {cellTextVertex, textFragmentGray}, {cellColorVertex, colorFragment}};
    for (int i = 0; i < gpuProgramCount; ++i) {
        const GLuint program = gl.CreateProgram();
        result->programs_[i] = program;
        gl.AttachShader(program, stages[i].first);
        gl.AttachShader(program, stages[i].second);
        gl.LinkProgram(program);
        GLint linked = GL_FALSE;
        gl.GetProgramiv(program, GL_LINK_STATUS, &linked);
        if (linked != GL_TRUE)
            throw MetalError(MetalError::Kind::pipelineCreationFailed, "text/color/cell");
        // Locations belong to a program, so each one keeps its own.
        result->viewportLocations_[i] = gl.GetUniformLocation(program, "viewport");
        gl.UseProgram(program);
        const GLint textureLocation = gl.GetUniformLocation(program, "glyphTexture");
        // The colour programs have no glyphTexture and get -1 here. The others sample unit 0,
        // where use binds the sampler.
        if (textureLocation >= 0) gl.Uniform1i(textureLocation, 0);
    }
    gl.UseProgram(0);

    // Clears errors left from earlier calls, so that the check after the sampler setup reports
    // that setup alone.
    while (gl.GetError() != GL_NO_ERROR) {
    }
    // A sampler object overrides the filter and wrap settings of whichever texture is bound to its
    // unit. Clamping keeps linear filtering from mixing in the opposite edge.
    gl.GenSamplers(1, &result->sampler_);
    if (result->sampler_ == 0) throw MetalError(MetalError::Kind::samplerUnavailable);
    gl.SamplerParameteri(result->sampler_, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    gl.SamplerParameteri(result->sampler_, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    gl.SamplerParameteri(result->sampler_, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    gl.SamplerParameteri(result->sampler_, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    if (gl.GetError() != GL_NO_ERROR) throw MetalError(MetalError::Kind::samplerUnavailable);
    // A core context draws only with a vertex array bound.
    gl.GenVertexArrays(1, &result->vertexArray_);
    return result;
}

// Names still zero were never created, as after a throw in create. The context that made the
// others must be current.
GpuPrograms::~GpuPrograms() {
    for (GLuint program : programs_)
        if (program != 0) gl_.DeleteProgram(program);
    if (sampler_ != 0) gl_.DeleteSamplers(1, &sampler_);
    if (vertexArray_ != 0) gl_.DeleteVertexArrays(1, &vertexArray_);
}

// Leaves texture unit 0 active for text programs, so a BindTexture that follows lands on the unit
// glyphTexture reads.
void GpuPrograms::use(GpuProgram which, float viewportWidth, float viewportHeight) const {
    const int index = static_cast<int>(which);
    gl_.UseProgram(programs_[index]);
    gl_.Uniform2f(viewportLocations_[index], viewportWidth, viewportHeight);
    // Has to be bound before bindRecords, which stores its attribute setup in this vertex array.
    gl_.BindVertexArray(vertexArray_);
    gl_.Enable(GL_BLEND);
    gl_.BlendEquation(GL_FUNC_ADD);
    // Text programs get premultiplied colour, colour programs straight colour.
    if (isTextProgram(which))
        gl_.BlendFuncSeparate(GL_ONE, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    else
        gl_.BlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    if (isTextProgram(which)) {
        gl_.ActiveTexture(GL_TEXTURE0);
        gl_.BindSampler(0, sampler_);
    }
}

void GpuPrograms::bindRecords(GpuProgram which, GLuint buffer) const {
    struct Input {
        GLint components;
        std::size_t offset;
    };
    std::vector<Input> inputs;
    // Eight floats of four bytes, for the records with two, two and four components: GlyphVertex,
    // ColorVertex and ColorCell. TextCell is larger and sets its own.
    GLsizei stride = 32;
    switch (which) {
        case GpuProgram::text:
        case GpuProgram::textGray:
            inputs = {{2, offsetof(GlyphVertex, position)},
                      {2, offsetof(GlyphVertex, texCoord)},
                      {4, offsetof(GlyphVertex, color)}};
            break;
        case GpuProgram::color:
            inputs = {{2, offsetof(ColorVertex, position)},
                      {2, offsetof(ColorVertex, unused)},
                      {4, offsetof(ColorVertex, color)}};
            break;
        case GpuProgram::cellText:
        case GpuProgram::cellTextGray:
            stride = sizeof(TextCell);
            inputs = {{2, offsetof(TextCell, position)},
                      {2, offsetof(TextCell, size)},
                      {2, offsetof(TextCell, texOrigin)},
                      {2, offsetof(TextCell, texSize)},
                      {4, offsetof(TextCell, color)}};
            break;
        case GpuProgram::cellColor:
            inputs = {{2, offsetof(ColorCell, position)},
                      {2, offsetof(ColorCell, size)},
                      {4, offsetof(ColorCell, color)}};
            break;
    }
    // VertexAttribPointer takes the buffer bound at that moment, so this must come first.
    gl_.BindBuffer(GL_ARRAY_BUFFER, buffer);
    // 1 moves to the next record per instance, 0 per vertex. It is set each time because the
    // shared vertex array remembers the value from the last program.
    const GLuint divisor = isCellProgram(which) ? 1 : 0;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        // The position in inputs is the shader's attribute location, so the lists above must keep
        // the order of the layout qualifiers.
        const auto location = static_cast<GLuint>(i);
        gl_.EnableVertexAttribArray(location);
        gl_.VertexAttribPointer(location, inputs[i].components, GL_FLOAT, GL_FALSE, stride,
                                reinterpret_cast<const void*>(inputs[i].offset));
        gl_.VertexAttribDivisor(location, divisor);
    }
    // Inputs another program left on must not read past this buffer.
    for (std::size_t i = inputs.size(); i < 5; ++i)
        gl_.DisableVertexAttribArray(static_cast<GLuint>(i));
}

// count means records for cell programs and vertices for the others: 10 cells are count 10, while
// 10 quads from quadVertices are count 60.
void GpuPrograms::draw(GpuProgram which, int count) const {
    if (isCellProgram(which))
        gl_.DrawArraysInstanced(GL_TRIANGLES, 0, 6, count);
    else
        gl_.DrawArrays(GL_TRIANGLES, 0, count);
}

}  // namespace corvane::termloom::view
