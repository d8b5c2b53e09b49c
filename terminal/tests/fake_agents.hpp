// Fake agent programs for the launch tests: shell scripts standing in for the Codex and Claude
// Code programs, which cannot run offline here. A fake answers "--version" and "--help" like the
// real program and otherwise records what it was started with (its arguments, its working folder,
// its environment and its process id) into a folder of its own, then waits (or exits once).
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace corvane::terminal::testing {

struct FakeAgentProgram {
    std::filesystem::path script;
    std::filesystem::path records;

    struct Options {
        std::string version = "codex-cli 0.155.1";
        bool hangOnVersion = false;  // "--version" never answers
    };

    // Writes the fake at `script` (its folders created) recording into `records`.
    static FakeAgentProgram write(const std::filesystem::path& script,
                                  const std::filesystem::path& records, const Options& options) {
        std::filesystem::create_directories(script.parent_path());
        std::filesystem::create_directories(records);
        std::ofstream out(script, std::ios::binary | std::ios::trunc);
        out << "#!/bin/sh\n"
            << "R=" << quoted(records.string()) << "\n"
            << "case \"$1\" in\n"
            << "--version) " << (options.hangOnVersion ? "exec sleep 60;;\n" : "echo ")
            << (options.hangOnVersion ? "" : quoted(options.version) + "; exit 0;;\n")
            << "--help) printf '  --no-daemon  Run without the daemon\\n'; exit 0;;\n"
            << "esac\n"
            // Decided before recording: once the records are there, an exit asked for later
            // belongs to the next launch.
            << "once=0; if [ -e \"$R/exit-once\" ]; then rm -f \"$R/exit-once\"; once=1; fi\n"
            << "printf '%s\\0' \"$@\" > \"$R/argv.new\"\n"
            << "pwd -P > \"$R/folder.new\"\n"
            << "env -0 > \"$R/environment.new\"\n"
            << "echo $$ > \"$R/pid.new\"\n"
            << "for f in folder environment pid argv; do mv \"$R/$f.new\" \"$R/$f\"; done\n"
            << "if [ $once = 1 ]; then exit 3; fi\n"
            << "exec sleep 1000\n";
        out.close();
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        return FakeAgentProgram{script, records};
    }

    // The next launch records itself and exits with status 3.
    void exitOnce() const { std::ofstream(records / "exit-once") << ""; }
    // Forgets the last launch's records.
    void forget() const {
        for (const char* name : {"argv", "folder", "environment", "pid"})
            std::filesystem::remove(records / name);
    }
    bool launched() const { return std::filesystem::exists(records / "argv"); }

    std::vector<std::string> arguments() const { return split(read("argv")); }
    std::string folder() const {
        std::string text = read("folder");
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    std::map<std::string, std::string> environment() const {
        std::map<std::string, std::string> entries;
        for (const std::string& entry : split(read("environment"))) {
            const std::size_t equals = entry.find('=');
            if (equals != std::string::npos)
                entries[entry.substr(0, equals)] = entry.substr(equals + 1);
        }
        return entries;
    }
    std::string pid() const {
        std::string text = read("pid");
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }

  private:
    static std::string quoted(const std::string& text) {
        std::string out = "'";
        for (char c : text)
            out += c == '\'' ? std::string("'\"'\"'") : std::string(1, c);
        return out + "'";
    }
    std::string read(const char* name) const {
        std::ifstream in(records / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static std::vector<std::string> split(const std::string& text) {
        std::vector<std::string> parts;
        std::string part;
        for (char c : text) {
            if (c == '\0') {
                parts.push_back(part);
                part.clear();
            } else {
                part += c;
            }
        }
        return parts;
    }
};

}  // namespace corvane::terminal::testing
