// The Node process that holds the D2 package, spoken to in JSON lines.
#include "corvane/diagram/measurer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "corvane/platform/programs.hpp"

namespace corvane::diagram {

namespace {

using DriverJson = nlohmann::json;

// Keeps one Node process alive for the life of the object and speaks to it in strict turns: one
// JSON line out, one JSON line back. The constructor waits for the driver's ready line, compile
// sends the source files and returns a summary with a handle, and renderSvg sends that handle back
// to get the SVG. Every wait passes through awaitReady, which ends the process when time runs out,
// so no further exchange is possible after Abandoned or DeadlinePassed. Bytes read past a line's
// end stay in buffered_ for the next read.
constexpr std::chrono::milliseconds endGrace{500};

// A missing key, a null or a value of another type all give the empty text, so a sparse reply
// needs no checks by the caller.
std::string textOf(const DriverJson& object, const char* key) {
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::int64_t numberOf(const DriverJson& object, const char* key) {
    auto found = object.find(key);
    return found != object.end() && found->is_number() ? found->get<std::int64_t>() : 0;
}

Summary::Label labelOf(const DriverJson& object) {
    return {textOf(object, "label"), numberOf(object, "fontSize")};
}

Summary summaryOf(const DriverJson& reply) {
    Summary summary;
    summary.handle = numberOf(reply, "handle");
    for (const DriverJson& shape : reply.value("shapes", DriverJson::array())) {
        Summary::Shape out{textOf(shape, "type"),       textOf(shape, "label"),
                           numberOf(shape, "fontSize"), std::nullopt,
                           numberOf(shape, "width"),    numberOf(shape, "height")};
        // The contains check must come first: indexing a const JSON object with a key it lacks is
        // undefined in this library.
        if (shape.contains("icon") && shape["icon"].is_object()) {
            const DriverJson& icon = shape["icon"];
            out.icon = Icon{textOf(icon, "scheme"), textOf(icon, "opaque"), textOf(icon, "host"),
                            textOf(icon, "path")};
        }
        summary.shapes.push_back(std::move(out));
    }
    for (const DriverJson& connection : reply.value("connections", DriverJson::array())) {
        Summary::Connection out{labelOf(connection), {}};
        for (const DriverJson& label : connection.value("labels", DriverJson::array()))
            out.endLabels.push_back(labelOf(label));
        summary.connections.push_back(std::move(out));
    }
    const DriverJson root = reply.value("root", DriverJson::object());
    summary.rootShape = textOf(root, "shape");
    summary.rootDirection = textOf(root, "direction");
    summary.rootGrid = root.value("grid", false);
    summary.rootFill = root.value("fill", false);
    const DriverJson config = reply.value("config", DriverJson::object());
    // The configuration stays unset unless the driver says one is present, which keeps "no
    // configuration" apart from one that sets nothing.
    if (config.value("present", false)) {
        Summary::Configuration configuration;
        if (config.contains("engine") && config["engine"].is_string())
            configuration.engine = config["engine"].get<std::string>();
        configuration.themeID = config.value("themeID", false);
        configuration.themeOverrides = config.value("themeOverrides", false);
        summary.configuration = configuration;
    }
    const DriverJson size = reply.value("size", DriverJson::object());
    summary.width = numberOf(size, "width");
    summary.height = numberOf(size, "height");
    return summary;
}

// Node's environment: none of this process's, so no Node option or module path is inherited.
std::vector<std::string> nodeEnvironment() {
    return {"LANG=C.UTF-8", "HOME=/nonexistent"};
}

}  // namespace

std::filesystem::path driverPath() {
    std::filesystem::path prefix = programs::installPrefix();
    return prefix / programs::resourcesFolder / "diagram" / "driver.mjs";
}

TextMeasurer::TextMeasurer(const std::filesystem::path& driver, const Deadline& deadline)
    : deadline_(deadline) {
    // The faces are loaded before Node is started, so a missing font costs no process. The failure
    // is rethrown as MeasurerError, the type main turns into a reply.
    try {
        faces_.emplace();
    } catch (const std::runtime_error& failure) {
        throw MeasurerError(failure.what());
    }
    std::error_code error;
    if (!std::filesystem::is_regular_file(driver, error))
        throw MeasurerError("the driver " + driver.string() + " is missing");
    process::SpawnOptions options;
    options.environment = nodeEnvironment();
    options.input = process::Stream::pipe;
    options.output = process::Stream::pipe;
    options.newSession = true;
    // Node ends with this program however it ends: a SIGKILL of it, or its caller ending its
    // group, reaches no one in Node's own session.
    options.endsWithParent = true;
    try {
        child_.emplace(
            process::Child::spawn({"/usr/bin/node", "--liftoff-only", driver.string()}, options));
    } catch (const process::ProcessError& failure) {
        throw MeasurerError(failure.what());
    }
    // Only the writing end is made non-blocking: a full pipe then gives EAGAIN and exchange can
    // wait under its time limit. The reading end may block, because readLine polls before each
    // read.
    const int input = child_->input().get();
    ::fcntl(input, F_SETFL, ::fcntl(input, F_GETFL) | O_NONBLOCK);
    // Parsing with exceptions off turns a malformed line into a discarded value, which is not an
    // object and so ends in the general "did not start" message. An object that is not ready may
    // carry its own reason in "error".
    DriverJson ready = DriverJson::parse(readLine(deadline_.at), nullptr, false);
    if (!ready.is_object() || !ready.value("ready", false)) {
        std::string why = ready.is_object() ? textOf(ready, "error") : std::string();
        throw MeasurerError(why.empty() ? "the driver did not start" : why);
    }
}

TextMeasurer::~TextMeasurer() {
    if (child_ && !child_->tryWait()) {
        // Closing the input first lets the driver see the end of its requests before terminate is
        // called with the grace period.
        child_->input().reset();
        child_->terminate(endGrace);
    }
}

std::string TextMeasurer::readLine(TimePoint until) {
    while (true) {
        // The buffer is searched before any read, since an earlier read may already have brought
        // in a whole line. With "{a}\n{b" buffered, this returns "{a}" and keeps "{b" for the rest
        // to be appended.
        if (auto end = buffered_.find('\n'); end != std::string::npos) {
            std::string line = buffered_.substr(0, end);
            buffered_.erase(0, end + 1);
            return line;
        }
        awaitReady(child_->output().get(), POLLIN, until);
        char buffer[65536];
        ssize_t got = ::read(child_->output().get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            // End of input with nothing buffered means no reply was begun; with bytes left over,
            // the reply broke off before its newline, and their count goes into the message.
            if (buffered_.empty()) throw MeasurerError("the driver ended without a reply");
            throw MeasurerError("the driver's reply was cut off after " +
                                std::to_string(buffered_.size()) + " bytes");
        }
        buffered_.append(buffer, std::size_t(got));
    }
}

void TextMeasurer::awaitReady(int descriptor, short events, TimePoint until) {
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        // The process is ended even when only this attempt's time is up, because its late answer
        // would otherwise be read as the reply to the next request. A limit earlier than the
        // overall deadline throws Abandoned, so a caller can tell a given-up attempt from
        // DeadlinePassed, when no time is left at all.
        if (left.count() <= 0) {
            child_->terminate(endGrace);
            if (until < deadline_.at) throw Abandoned();
            throw DeadlinePassed();
        }
        pollfd stream{descriptor, events, 0};
        // The cast above rounds down, so one millisecond is added to keep poll from waking just
        // short of the limit: 5.7 ms left counts as 5 and waits 6. The cap keeps the value within
        // an int. A time-out or a signal goes round the loop and works out the remaining time
        // afresh.
        int ready = ::poll(&stream, 1, int(std::min<std::int64_t>(left.count() + 1, 60'000)));
        // Poll also returns a positive count when the other end has closed; the read or write that
        // follows then reports it.
        if (ready > 0) return;
    }
}

// A request outgrows the pipe (the faces alone are tens of kilobytes), so it goes out as the
// driver reads, under the same time as its reply.
std::string TextMeasurer::exchange(const std::string& line, std::optional<TimePoint> until) {
    // A caller may shorten the time for one exchange but never extend it past the overall
    // deadline.
    const TimePoint by = until ? std::min(*until, deadline_.at) : deadline_.at;
    std::string out = line + "\n";
    std::size_t written = 0;
    while (written < out.size()) {
        ssize_t put = ::write(child_->input().get(), out.data() + written, out.size() - written);
        if (put > 0) {
            written += std::size_t(put);
        } else if (put < 0 && errno == EAGAIN) {
            awaitReady(child_->input().get(), POLLOUT, by);
        } else if (put == 0 || errno != EINTR) {
            // A closed pipe arrives here as EPIPE, provided SIGPIPE is ignored, as main arranges.
            // An interrupted write matches no branch and is simply tried again.
            throw MeasurerError("the driver ended");
        }
    }
    return readLine(by);
}

Compiled TextMeasurer::compile(const std::vector<std::pair<std::string, std::string>>& files,
                               const std::string& engine, std::optional<TimePoint> until) {
    return compileWith(files, engine, faces_->forFiles(files), until);
}

Compiled TextMeasurer::compileWith(const std::vector<std::pair<std::string, std::string>>& files,
                                   const std::string& engine, const FaceSet& faces,
                                   std::optional<TimePoint> until) {
    // Files are keyed by name, so of two entries with the same name the later text is sent.
    DriverJson request{{"op", "compile"}, {"files", DriverJson::object()}};
    for (const auto& [name, text] : files)
        request["files"][name] = text;
    request["faces"] = {{"regular", faces.regular}, {"bold", faces.bold}, {"italic", faces.italic}};
    // The key is left out for an empty name, so the driver can tell "no layout asked for" from a
    // named one.
    if (!engine.empty()) request["layout"] = engine;
    // Dumping without indentation keeps the request on one line, as the protocol needs, with
    // newlines in the source escaped. The replace handler puts U+FFFD in place of invalid UTF-8,
    // where the default handler would throw.
    DriverJson reply = DriverJson::parse(
        exchange(request.dump(-1, ' ', false, DriverJson::error_handler_t::replace), until),
        nullptr, false);
    if (!reply.is_object()) throw MeasurerError("the driver's reply is not JSON");
    // A compile error is an ordinary result, returned as text for the caller to interpret; only a
    // broken exchange throws.
    if (reply.contains("error")) return {std::nullopt, textOf(reply, "error")};
    return {summaryOf(reply), {}};
}

std::string TextMeasurer::renderSvg(std::int64_t handle, const RenderSettings& settings,
                                    std::optional<TimePoint> until) {
    // The handle must come from a compile by this same object, since the drawing it stands for
    // lives in this Node process.
    DriverJson request{{"op", "render"}, {"handle", handle}, {"ownTheme", settings.ownTheme}};
    DriverJson icons = DriverJson::array();
    // Each icon goes out as a pair of index and data, such as [3, "image/png;base64,..."].
    for (const auto& [index, opaque] : settings.icons)
        icons.push_back(DriverJson::array({index, opaque}));
    request["icons"] = std::move(icons);
    if (!settings.rootFill.empty()) request["rootFill"] = settings.rootFill;
    // The overrides arrive as JSON text and are parsed here so that they are sent as an object,
    // not as a quoted string.
    if (settings.themeOverrides)
        request["themeOverrides"] = DriverJson::parse(*settings.themeOverrides);
    DriverJson reply = DriverJson::parse(
        exchange(request.dump(-1, ' ', false, DriverJson::error_handler_t::replace), until),
        nullptr, false);
    if (!reply.is_object()) throw MeasurerError("the driver's reply is not JSON");
    // Unlike in compileWith, an error at this stage is thrown, as the return value has room only
    // for the SVG.
    if (reply.contains("error")) throw MeasurerError(textOf(reply, "error"));
    return textOf(reply, "svg");
}

}  // namespace corvane::diagram
