// Asio's compiled parts (its scheduler, reactors, socket operations, error categories), built once
// here. Every other file sees only their declarations (ASIO_SEPARATE_COMPILATION) instead of
// compiling and instrumenting them again in each translation unit that includes Asio.
#include <asio/impl/src.hpp>
