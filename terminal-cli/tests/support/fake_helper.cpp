// A fake of corvane-service for the tool's tests: it listens on the control socket and answers
// each selector as the test asks, and logs every request it reads. It runs where the real
// service would (libexec/corvane/corvane-service of a product folder the test lays out), so the
// tool's own peer check accepts it.
//
//   terminal-cli-fake-helper LOG ANSWERS
//
// LOG gets one JSON line per request: {"selector", "arguments", "pid"} (the caller's pid).
// ANSWERS is a JSON object from selector to answer, each answer an object of:
//   "data", "error"        the reply's members (both, one or neither);
//   "dataFile"             the reply's "data" read from this file (for replies too long for an
//                          argument);
//   "frame"                a frame holding this text instead of a reply;
//   "delayMilliseconds"    wait this long before answering;
//   "hold"                 answer only once a line arrives on standard input;
//   "holdUntil"            answer only once a request of this selector has been read;
//   "deliveryFile"         write "delivered" to this file once the reply's header is sent,
//                          before the rest, or "undelivered" when the caller had closed the
//                          connection;
//   "silent"               read the request and never answer;
//   "closeMidFrame"        send half of the reply's frame, then close.
// A selector without an answer gets a reply with neither member. The fake prints "ready" once
// it listens, and ends when its standard input ends.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "corvane/platform/bytes.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/json.hpp"
#include "corvane/platform/local_ipc.hpp"
#include "corvane/service-protocol/protocol.hpp"

namespace {

using namespace corvane;

std::mutex lock;
std::condition_variable released;
bool isReleased = false;
std::set<std::string> selectorsRead;
FILE* logFile = nullptr;
std::string answersText;

bool sendAll(int fd, corvane::ByteView bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t count = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (count <= 0) return false;
        sent += static_cast<std::size_t>(count);
    }
    return true;
}

// One request payload read whole from the connection, or nullopt.
std::optional<SecureBuffer> readRequest(int fd) {
    local_ipc::FrameDecoder decoder;
    std::uint8_t chunk[65536];
    for (;;) {
        const ssize_t count = ::recv(fd, chunk, sizeof chunk, 0);
        if (count <= 0) return std::nullopt;
        decoder.feed(ByteView(chunk, static_cast<std::size_t>(count)));
        if (auto payload = decoder.next()) return payload;
    }
}

void logRequest(const local_ipc::Request& request, pid_t caller) {
    std::string line;
    json::Writer writer(line);
    writer.beginObject();
    writer.key("selector");
    writer.string(request.selector);
    writer.key("arguments");
    writer.beginArray();
    for (const auto& argument : request.arguments) {
        if (const auto* text = std::get_if<std::string>(&argument))
            writer.string(*text);
        else if (const auto* flag = std::get_if<bool>(&argument))
            writer.boolean(*flag);
        else
            writer.bytes(std::get<SecureBuffer>(argument).view());
    }
    writer.endArray();
    writer.key("pid");
    writer.integer(caller);
    writer.endObject();
    std::lock_guard guard(lock);
    std::fprintf(logFile, "%s\n", line.c_str());
    std::fflush(logFile);
    selectorsRead.insert(request.selector);
    released.notify_all();
}

void serve(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size);
    const std::optional<SecureBuffer> payload = readRequest(fd);
    if (!payload) {
        ::close(fd);
        return;
    }
    const local_ipc::Request request = local_ipc::decodeRequest(
        payload->view(), service_protocol::signatures(service_protocol::Protocol::agentControl));
    logRequest(request, credentials.pid);

    const json::Document answers = json::Document::parse(answersText);
    const std::optional<json::Value> answer = answers.root().find(request.selector);
    auto member = [&](std::string_view key) {
        return answer ? answer->find(key) : std::optional<json::Value>();
    };
    if (auto delay = member("delayMilliseconds"))
        std::this_thread::sleep_for(std::chrono::milliseconds(delay->asInt64()));
    if (member("hold")) {
        std::unique_lock guard(lock);
        released.wait(guard, [] { return isReleased; });
    }
    if (auto other = member("holdUntil")) {
        const std::string selector(other->asString());
        std::unique_lock guard(lock);
        released.wait(guard, [&] { return selectorsRead.count(selector) > 0; });
    }
    if (member("silent")) {
        // Keeps the connection open, unanswered, until the fake ends.
        char ignored;
        while (::recv(fd, &ignored, 1, 0) > 0) {
        }
        ::close(fd);
        return;
    }
    SecureBuffer reply;
    if (auto frame = member("frame")) {
        reply = SecureBuffer(asBytes(frame->asString()));
    } else {
        local_ipc::Response response;
        if (auto data = member("data")) response.data = std::string(data->asString());
        if (auto path = member("dataFile")) {
            std::string text;
            if (FILE* file = std::fopen(std::string(path->asString()).c_str(), "rb")) {
                char chunk[65536];
                for (std::size_t count; (count = std::fread(chunk, 1, sizeof chunk, file)) > 0;)
                    text.append(chunk, count);
                std::fclose(file);
            }
            response.data = std::move(text);
        }
        if (auto error = member("error")) response.error = std::string(error->asString());
        reply = local_ipc::encodeResponse(response);
    }
    const SecureBuffer frame = local_ipc::encodeFrame(reply.view());
    if (auto path = member("deliveryFile")) {
        // The header first: the file is written while the caller still waits for the rest.
        const bool delivered = sendAll(fd, frame.view().first(local_ipc::frameHeaderBytes));
        if (FILE* file = std::fopen(std::string(path->asString()).c_str(), "w")) {
            std::fputs(delivered ? "delivered" : "undelivered", file);
            std::fclose(file);
        }
        if (delivered) sendAll(fd, frame.view().subspan(local_ipc::frameHeaderBytes));
    } else if (member("closeMidFrame")) {
        sendAll(fd, frame.view().first(local_ipc::frameHeaderBytes + reply.size() / 2));
    } else {
        sendAll(fd, frame.view());
    }
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: terminal-cli-fake-helper LOG ANSWERS\n");
        return 2;
    }
    logFile = std::fopen(argv[1], "a");
    answersText = argv[2];
    json::Document::parse(answersText);
    if (!logFile) return 2;

    const std::filesystem::path path = local_ipc::controlSocketPath();
    files::createFolders(path.parent_path());
    ::unlink(path.c_str());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 16) != 0) {
        std::perror("listen");
        return 2;
    }
    std::thread([] {
        // A line releases held answers; the end of input ends the fake.
        char line[256];
        while (std::fgets(line, sizeof line, stdin)) {
            std::lock_guard guard(lock);
            isReleased = true;
            released.notify_all();
        }
        std::fflush(logFile);
        std::_Exit(0);
    }).detach();
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0) std::thread(serve, connection).detach();
    }
}
