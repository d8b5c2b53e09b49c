// Test support: python3 processes that each open connections to a Unix socket, send the same first
// bytes on each (none, or a frame header naming a length never sent), optionally followed by that
// many spaces sent as the listener reads them, and hold them all open until the holders are
// destroyed.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/process.hpp"
#include "run_python.hpp"

namespace corvane::testing_support {

class SocketHolders {
  public:
    SocketHolders(const std::filesystem::path& socket, int processes, int connectionsEach,
                  ByteView firstBytes = {}, std::size_t spacesAfter = 0) {
        const std::string script = R"(
import os, socket, sys, threading
path, count, first = sys.argv[1], int(sys.argv[2]), bytes.fromhex(sys.argv[3])
spaces = b' ' * int(sys.argv[4])
def send(s):
    try:
        s.sendall(first)
        if spaces:
            s.sendall(spaces)
    except OSError:
        pass  # a connection the listener closed
held = []
senders = []
for _ in range(count):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    # The spaces go as the listener takes them, each connection on a thread of its own.
    if spaces:
        senders.append(threading.Thread(target=send, args=(s,), daemon=True))
        senders[-1].start()
    else:
        send(s)
    held.append(s)
print('ready', flush=True)
# "sent" once every send ended; the holders may end before that.
def report():
    for sender in senders:
        sender.join()
    print('sent', flush=True)
threading.Thread(target=report, daemon=True).start()
sys.stdin.read()
os._exit(0)  # without waiting for sends the listener never takes
)";
        process::SpawnOptions options;
        options.searchPath = true;
        options.input = process::Stream::pipe;
        options.output = process::Stream::pipe;
        options.environment = process::currentEnvironment();
        for (int i = 0; i < processes; ++i)
            children_.push_back(process::Child::spawn(
                {"python3", "-c", script, socket.string(), std::to_string(connectionsEach),
                 hexEncode(firstBytes), std::to_string(spacesAfter)},
                options));
        // Every connection is made (queued at the listener, at least) once its process says so.
        for (process::Child& child : children_)
            EXPECT_EQ(readLine(child), "ready");
    }

    // Waits until every connection has sent its spaces or been closed by the listener.
    void waitUntilSent() {
        for (process::Child& child : children_)
            EXPECT_EQ(readLine(child), "sent");
    }

    // Closing their input ends the processes, and with them every connection they held, also
    // while their spaces are still being sent.
    ~SocketHolders() {
        for (process::Child& child : children_)
            child.input().reset();
        for (process::Child& child : children_)
            EXPECT_TRUE(child.wait().succeeded());
    }

    SocketHolders(const SocketHolders&) = delete;
    SocketHolders& operator=(const SocketHolders&) = delete;

    // Python's own executable, resolved: what a peer check sees for these processes.
    static std::filesystem::path program() {
        return runPython("import os, sys; print(os.path.realpath(sys.executable))", {});
    }

  private:
    static std::string readLine(process::Child& child) {
        std::string line;
        char c = 0;
        while (::read(child.output().get(), &c, 1) == 1 && c != '\n')
            line.push_back(c);
        return line;
    }

    std::vector<process::Child> children_;
};

}  // namespace corvane::testing_support
