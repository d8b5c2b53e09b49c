// A phone in a process of its own (tests/tools/phone.cpp), for the tests that need more than the
// one client session a process holds per Mac.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "corvane/platform/process.hpp"
#include "product_service.hpp"

namespace corvane::service {

// One phone process, driven a line at a time (tests/tools/phone.cpp).
class PhoneProcess {
  public:
    PhoneProcess(std::uint16_t port, const std::string& pin) {
        process::SpawnOptions options;
        options.environment = process::currentEnvironment();
        options.input = process::Stream::pipe;
        options.output = process::Stream::pipe;
        options.errorOutput = process::Stream::inherit;
        child_.emplace(process::Child::spawn(
            {process::besideThisProgram(CORVANE_TEST_PHONE).string(), std::to_string(port), pin},
            options));
    }
    ~PhoneProcess() {
        endInput();
        EXPECT_TRUE(child_->wait().succeeded());
    }

    // The phone ends once it has answered the last line told; ending the input of every phone
    // before waiting for the first lets them end side by side.
    void endInput() { child_->input().reset(); }

    void tell(const std::string& line) {
        const std::string whole = line + "\n";
        ASSERT_EQ(::write(child_->input().get(), whole.data(), whole.size()),
                  static_cast<ssize_t>(whole.size()));
    }
    // Its answer to the last line told; empty when it ended without one or gave none within
    // answerLimit.
    std::string answer() { return testing::outputLineStartingWith(*child_, "", answerLimit); }

    // Longer than the phone takes before it answers by itself: its sign-in asks again for a
    // minute, each try within the sign-in limit, and a command asks again for four minutes
    // (tests/tools/phone.cpp). A shorter wait would read a phone still at work as one that
    // gave no answer.
    static constexpr std::chrono::seconds answerLimit{300};

  private:
    std::optional<process::Child> child_;
};

}  // namespace corvane::service
