// The OpenGL 3.3 core functions the GPU renderer calls, loaded through a getProcAddress callback:
// QOpenGLContext's inside the widget, eglGetProcAddress headless. Every GL call of the renderer
// goes through one of these tables, so a test can put a recording table in its place.
#pragma once

#include <GL/glcorearb.h>

#include <functional>

namespace corvane::termloom::view {

// The pointer types of the GL 1.1 entries, written out: <GL/glcorearb.h> leaves them out when
// <GL/gl.h> (which Qt's OpenGL headers include) came first, as that header declares GL 1.1
// itself, without pointer types.
using GlDrawArrays = void (*)(GLenum mode, GLint first, GLsizei count);
using GlTexSubImage2D = void (*)(GLenum target, GLint level, GLint xoffset, GLint yoffset,
                                 GLsizei width, GLsizei height, GLenum format, GLenum type,
                                 const void* pixels);
using GlBindTexture = void (*)(GLenum target, GLuint texture);
using GlDeleteTextures = void (*)(GLsizei n, const GLuint* textures);
using GlGenTextures = void (*)(GLsizei n, GLuint* textures);

// Each row pairs a pointer type with a GL name lacking its "gl" prefix, and X stands for whatever
// two-argument macro the user of the list passes in, so one list can generate different code per
// entry. A function is added by adding one row here, which also makes it one more entry that
// load() requires. Another GL 1.1 function, such as glDrawElements, needs a pointer alias like the
// five above, since its PFNGL type can be absent depending on include order. Every row but the
// last must end in a backslash, and a // comment inside the list would swallow all rows after it.
#define CORVANE_GL_FUNCTIONS(X)                                    \
    X(PFNGLGETERRORPROC, GetError)                                 \
    X(PFNGLGETINTEGERVPROC, GetIntegerv)                           \
    X(PFNGLGETSTRINGPROC, GetString)                               \
    X(PFNGLPIXELSTOREIPROC, PixelStorei)                           \
    X(GlGenTextures, GenTextures)                                  \
    X(GlDeleteTextures, DeleteTextures)                            \
    X(GlBindTexture, BindTexture)                                  \
    X(PFNGLACTIVETEXTUREPROC, ActiveTexture)                       \
    X(PFNGLTEXIMAGE2DPROC, TexImage2D)                             \
    X(GlTexSubImage2D, TexSubImage2D)                              \
    X(PFNGLTEXPARAMETERIPROC, TexParameteri)                       \
    X(PFNGLGETTEXIMAGEPROC, GetTexImage)                           \
    X(PFNGLGENFRAMEBUFFERSPROC, GenFramebuffers)                   \
    X(PFNGLDELETEFRAMEBUFFERSPROC, DeleteFramebuffers)             \
    X(PFNGLBINDFRAMEBUFFERPROC, BindFramebuffer)                   \
    X(PFNGLFRAMEBUFFERTEXTURE2DPROC, FramebufferTexture2D)         \
    X(PFNGLCHECKFRAMEBUFFERSTATUSPROC, CheckFramebufferStatus)     \
    X(PFNGLREADPIXELSPROC, ReadPixels)                             \
    X(PFNGLVIEWPORTPROC, Viewport)                                 \
    X(PFNGLCLEARCOLORPROC, ClearColor)                             \
    X(PFNGLCLEARPROC, Clear)                                       \
    X(PFNGLENABLEPROC, Enable)                                     \
    X(PFNGLDISABLEPROC, Disable)                                   \
    X(PFNGLBLENDFUNCSEPARATEPROC, BlendFuncSeparate)               \
    X(PFNGLBLENDEQUATIONPROC, BlendEquation)                       \
    X(PFNGLCREATESHADERPROC, CreateShader)                         \
    X(PFNGLSHADERSOURCEPROC, ShaderSource)                         \
    X(PFNGLCOMPILESHADERPROC, CompileShader)                       \
    X(PFNGLGETSHADERIVPROC, GetShaderiv)                           \
    X(PFNGLGETSHADERINFOLOGPROC, GetShaderInfoLog)                 \
    X(PFNGLDELETESHADERPROC, DeleteShader)                         \
    X(PFNGLCREATEPROGRAMPROC, CreateProgram)                       \
    X(PFNGLATTACHSHADERPROC, AttachShader)                         \
    X(PFNGLLINKPROGRAMPROC, LinkProgram)                           \
    X(PFNGLGETPROGRAMIVPROC, GetProgramiv)                         \
    X(PFNGLGETPROGRAMINFOLOGPROC, GetProgramInfoLog)               \
    X(PFNGLDELETEPROGRAMPROC, DeleteProgram)                       \
    X(PFNGLUSEPROGRAMPROC, UseProgram)                             \
    X(PFNGLGETUNIFORMLOCATIONPROC, GetUniformLocation)             \
    X(PFNGLUNIFORM1IPROC, Uniform1i)                               \
    X(PFNGLUNIFORM2FPROC, Uniform2f)                               \
    X(PFNGLGENSAMPLERSPROC, GenSamplers)                           \
    X(PFNGLDELETESAMPLERSPROC, DeleteSamplers)                     \
    X(PFNGLSAMPLERPARAMETERIPROC, SamplerParameteri)               \
    X(PFNGLBINDSAMPLERPROC, BindSampler)                           \
    X(PFNGLGENVERTEXARRAYSPROC, GenVertexArrays)                   \
    X(PFNGLDELETEVERTEXARRAYSPROC, DeleteVertexArrays)             \
    X(PFNGLBINDVERTEXARRAYPROC, BindVertexArray)                   \
    X(PFNGLGENBUFFERSPROC, GenBuffers)                             \
    X(PFNGLDELETEBUFFERSPROC, DeleteBuffers)                       \
    X(PFNGLBINDBUFFERPROC, BindBuffer)                             \
    X(PFNGLBUFFERDATAPROC, BufferData)                             \
    X(PFNGLBUFFERSUBDATAPROC, BufferSubData)                       \
    X(PFNGLVERTEXATTRIBPOINTERPROC, VertexAttribPointer)           \
    X(PFNGLENABLEVERTEXATTRIBARRAYPROC, EnableVertexAttribArray)   \
    X(PFNGLDISABLEVERTEXATTRIBARRAYPROC, DisableVertexAttribArray) \
    X(PFNGLVERTEXATTRIBDIVISORPROC, VertexAttribDivisor)           \
    X(GlDrawArrays, DrawArrays)                                    \
    X(PFNGLDRAWARRAYSINSTANCEDPROC, DrawArraysInstanced)           \
    X(PFNGLFENCESYNCPROC, FenceSync)                               \
    X(PFNGLCLIENTWAITSYNCPROC, ClientWaitSync)                     \
    X(PFNGLDELETESYNCPROC, DeleteSync)                             \
    X(PFNGLFLUSHPROC, Flush)

// One function pointer per entry of the list above, named without the "gl" prefix.
struct GlFunctions {
    using GetProcAddress = std::function<void*(const char* name)>;

// Turns one row into one data member: X(PFNGLCLEARPROC, Clear) becomes "PFNGLCLEARPROC Clear =
// nullptr;", called as gl.Clear(mask). The semicolon belongs to this macro because the rows have
// no separators between them. Starting at null keeps a table that was never loaded from holding
// garbage pointers, but calling through a null entry is still undefined, so a table filled by hand
// must set each function its user will call. The macro is undefined right after use because macros
// ignore namespaces and would otherwise leak into every file that includes this header.
#define CORVANE_GL_MEMBER(type, name) type name = nullptr;
    // The macro is passed by bare name, without arguments; it expands only once the list has put
    // it in front of each row's parentheses. The members are declared in list order and are public
    // and writable, which lets a test assign its own functions one at a time instead of going
    // through load(). They are plain pointers held per table rather than globals, so separate
    // tables can coexist. BufferPool and GlFrameFence keep a reference to the table they are
    // given, not a copy, so it has to outlive them.
    CORVANE_GL_FUNCTIONS(CORVANE_GL_MEMBER)
#undef CORVANE_GL_MEMBER

    // Fills every entry; false when any of them is missing (the table is then unusable).
    bool load(const GetProcAddress& getProcAddress);
};

}  // namespace corvane::termloom::view
