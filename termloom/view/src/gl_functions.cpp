/*
 * Looks up the GL entry points through the caller's resolver, trying all of them even after a
 * miss, and returns false if one is null.
 */
#include "corvane/termloom/view/gl_functions.hpp"

#include <string>

namespace corvane::termloom::view {

bool GlFunctions::load(const GetProcAddress& getProcAddress) {
    bool complete = true;
#define CORVANE_GL_LOAD(type, name)                            \
    name = reinterpret_cast<type>(getProcAddress("gl" #name)); \
    complete = complete && name != nullptr;
    CORVANE_GL_FUNCTIONS(CORVANE_GL_LOAD)
#undef CORVANE_GL_LOAD
    return complete;
}

}  // namespace corvane::termloom::view
