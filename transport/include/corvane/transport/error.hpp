// The failure type of the transport library: a short lower-case sentence, such as
// "host identity is invalid", that the exports pass on to the app side unchanged.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace corvane::transport {

class Error : public std::runtime_error {
  public:
    explicit Error(const std::string& sentence) : std::runtime_error(sentence) {}
};

// A refusal that carries the envelope's errorCode as well as its sentence.
class CodedError : public Error {
  public:
    CodedError(std::string code, const std::string& sentence)
        : Error(sentence), code_(std::move(code)) {}
    const std::string& code() const noexcept { return code_; }

  private:
    std::string code_;
};

}  // namespace corvane::transport
