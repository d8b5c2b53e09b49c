// The failure type of the transport library: a short lower-case sentence, such as
// "host identity is invalid", that the exports pass on to the app side unchanged.
#pragma once

#include <stdexcept>
#include <string>

namespace corvane::transport {

class Error : public std::runtime_error {
  public:
    explicit Error(const std::string& sentence) : std::runtime_error(sentence) {}
};

}  // namespace corvane::transport
