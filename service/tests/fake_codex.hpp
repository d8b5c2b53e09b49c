// Fake Codex programs for the service's end-to-end tests (the real one cannot run offline here),
// and the paired service whose sessions find one.
#pragma once

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "paired_service.hpp"

namespace corvane::service::testing {

// Writes the Python script of a fake Codex program at `script`: it answers "--version" with the
// lowest version whose hooks include the notifying events and "--help" as the real program does,
// and fails at once as "app-server", as a Codex whose server cannot start does (the service's
// check of the hooks' trust then ends at once instead of waiting for its time limit, which
// its stop would wait for too); started for a session it runs `body`, with its arguments in
// `arguments`. `appServer`, when given, replaces what it does as "app-server".
inline void writeFakeCodex(const std::filesystem::path& script, std::string_view body,
                           std::string_view appServer = "    sys.exit(1)\n") {
    std::filesystem::create_directories(script.parent_path());
    std::ofstream(script, std::ios::binary | std::ios::trunc)
        << "#!/usr/bin/python3\n"
           "import json, os, re, shutil, subprocess, sys\n"
           "arguments = sys.argv[1:]\n"
           "if arguments[:1] == ['--version']:\n"
           "    print('codex-cli 0.155.1'); sys.exit(0)\n"
           "if arguments[:1] == ['--help']:\n"
           "    print('  --no-daemon  Run without the daemon'); sys.exit(0)\n"
           "if arguments[:1] == ['app-server']:\n"
        << appServer << body;
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
}

// The fake's place as npm installs the program below `home`: "npm/bin/codex" links to the
// package's script. Gives the script's path, for writeFakeCodex.
inline std::filesystem::path placeFakeCodex(const std::filesystem::path& home) {
    const std::filesystem::path script = home / "npm/lib/node_modules/@openai/codex/bin/codex.js";
    std::filesystem::create_directories(script.parent_path());
    std::filesystem::create_directories(home / "npm/bin");
    std::filesystem::create_symlink(script, home / "npm/bin/codex");
    return script;
}

// The host service with a paired phone, in whose sessions `writeCodex` is the codex program:
// HOME and PATH are set before the service starts, as its sessions take this process's
// environment (and read agent logs below its HOME), and restored after it stops.
class PairedCodexService : public PairedService {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/corvane-home-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        home_ = pattern;
        for (const char* name : {"HOME", "PATH"})
            if (const char* value = ::getenv(name)) saved_.emplace_back(name, value);
        writeCodex(placeFakeCodex(home_));
        ::setenv("HOME", home_.c_str(), 1);
        ::setenv("PATH", ((home_ / "npm/bin").string() + ":/usr/bin:/bin").c_str(), 1);
        PairedService::SetUp();
    }
    void TearDown() override {
        PairedService::TearDown();
        for (const auto& [name, value] : saved_)
            ::setenv(name.c_str(), value.c_str(), 1);
        std::filesystem::remove_all(home_);
    }

    // Writes the fake at `script` (writeFakeCodex).
    virtual void writeCodex(const std::filesystem::path& script) = 0;

    std::filesystem::path home_;

  private:
    std::vector<std::pair<std::string, std::string>> saved_;
};

}  // namespace corvane::service::testing
