// The one failure of the MCP server and the tool layer around it.
#pragma once

#include <exception>
#include <string>
#include <vector>

namespace corvane::terminal_cli {

class MCPError : public std::exception {
  public:
    enum class Kind { arguments, invalid, unknownDelivery };

    // Argument names missing from, and not allowed by, a tool's schema.
    static MCPError arguments(std::vector<std::string> missing, std::vector<std::string> unknown);
    // Any other refused input or size limit.
    static MCPError invalid();
    // A delivery-status request named a delivery the reply does not hold.
    static MCPError unknownDelivery();

    Kind kind() const noexcept { return kind_; }
    const std::vector<std::string>& missing() const noexcept { return missing_; }
    const std::vector<std::string>& unknown() const noexcept { return unknown_; }
    // The sentence (or two) the user reads.
    const std::string& description() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

  private:
    MCPError(Kind kind, std::vector<std::string> missing, std::vector<std::string> unknown);
    Kind kind_;
    std::vector<std::string> missing_;
    std::vector<std::string> unknown_;
    std::string description_;
};

}  // namespace corvane::terminal_cli
