// The rules of a run: the layout kept, the icons embedded, the colours applied.
#include "corvane/diagram/render.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include "corvane/diagram/measurer.hpp"
#include "corvane/platform/bytes.hpp"
#include "corvane/platform/confined_folder.hpp"

namespace corvane::diagram {

LayoutChoice layout(std::string_view name) {
    if (name.empty() || name == "dagre") return {"dagre", {}};
    if (name == "elk") return {"elk", {}};
    return {{}, "layout engine " + quoted(name) + " is not available; use dagre or elk"};
}

double fit(std::int64_t width, std::int64_t height, double targetWidth, double targetHeight) {
    if (width <= 0 || height <= 0) return 0;
    double score = std::min(targetWidth / double(width), targetHeight / double(height));
    return std::min(score, scoreCap);
}

std::string Icon::text() const {
    std::string out;
    if (!scheme.empty()) out += scheme + ":";
    if (!opaque.empty()) return out + opaque;
    if (!host.empty()) out += "//" + host;
    return out + path;
}

std::string cleanPath(std::string_view path) {
    bool rooted = path.starts_with('/');
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = std::min(path.find('/', start), path.size());
        std::string_view part = path.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!rooted)
                parts.emplace_back("..");
        } else if (!part.empty() && part != ".") {
            parts.emplace_back(part);
        }
        start = end + 1;
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i)
        out += (i ? "/" : "") + parts[i];
    return out.empty() ? "." : out;
}

namespace {

const std::unordered_map<std::string, std::string>& systemMediaTypes() {
    static const auto table = [] {
        std::unordered_map<std::string, std::string> types;
        std::ifstream file("/etc/mime.types");
        std::string line;
        while (std::getline(file, line)) {
            if (line.empty() || line[0] == '#') continue;
            std::istringstream words(line);
            std::string type, extension;
            if (!(words >> type)) continue;
            while (words >> extension)
                types.emplace("." + extension, type);
        }
        return types;
    }();
    return table;
}

std::string lowerCased(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

Problem iconProblem(const std::string& name, std::string_view sentence) {
    return {0, 0, "The icon " + name + std::string(sentence)};
}

// The icon file's bytes, read through the deck folder: a regular file only (a FIFO or device is
// never waited on), at most iconLimit + 1 bytes.
std::optional<Bytes> readIconFile(const files::ConfinedFolder& folder, const std::string& path) {
    try {
        files::FileDescriptor file = folder.open(path, O_RDONLY | O_NONBLOCK);
        struct stat status {};
        if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
        Bytes bytes;
        std::uint8_t buffer[65536];
        while (bytes.size() <= iconLimit) {
            ssize_t got = ::read(file.get(), buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return std::nullopt;
            if (got == 0) break;
            bytes.insert(bytes.end(), buffer, buffer + got);
        }
        return bytes;
    } catch (const files::FileError&) {
        return std::nullopt;
    }
}

}  // namespace

std::string mediaType(std::string_view extension) {
    if (extension.empty()) return {};
    const auto& table = systemMediaTypes();
    if (auto found = table.find(std::string(extension)); found != table.end()) return found->second;
    std::string lower = lowerCased(extension);
    if (auto found = table.find(lower); found != table.end()) return found->second;
    static const std::unordered_map<std::string, std::string> images = {
        {".png", "image/png"},  {".jpg", "image/jpeg"},    {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},  {".svg", "image/svg+xml"}, {".webp", "image/webp"},
        {".avif", "image/avif"}};
    if (auto found = images.find(lower); found != images.end()) return found->second;
    return {};
}

InlinedIcon inlineIcon(const Icon& icon, const files::ConfinedFolder* folder) {
    if (icon.scheme == "data") return {};
    if (!icon.scheme.empty() || !icon.host.empty()) {
        return {{},
                iconProblem(icon.text(),
                            " is a web address; save it in the deck folder and name that file.")};
    }
    std::string path = icon.path;
    if (path.size() >= 2 && path.starts_with("./")) path.erase(0, 2);
    path = cleanPath(path);
    std::optional<Bytes> bytes;
    if (folder && !path.starts_with("/") && path != ".." && !path.starts_with("../")) {
        bytes = readIconFile(*folder, path);
    }
    if (!bytes) return {{}, iconProblem(icon.path, " is not a file in the deck folder.")};
    std::size_t slash = path.rfind('/');
    std::size_t dot = path.rfind('.');
    std::string extension = dot != std::string::npos && (slash == std::string::npos || dot > slash)
                                ? path.substr(dot)
                                : std::string();
    std::string type = mediaType(extension);
    if (!type.starts_with("image/")) return {{}, iconProblem(icon.path, " is not an image.")};
    if (bytes->size() > iconLimit) return {{}, iconProblem(icon.path, " cannot be embedded.")};
    return {type.substr(0, type.find(';')) + ";base64," + base64Encode(*bytes), std::nullopt};
}

namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

// The diagram and the *.d2 files of the deck folder that it may import, within their limits.
Files compileFiles(const std::string& source, const files::ConfinedFolder* folder) {
    Files out{{"index", source}};
    if (!folder) return out;
    std::uint64_t total = 0;
    try {
        folder->walk([&](const std::string& path, const struct stat& status) {
            if (!S_ISREG(status.st_mode) || !path.ends_with(".d2")) return;
            if (out.size() > importCountLimit ||
                total + std::uint64_t(status.st_size) > importBytesLimit)
                return;
            auto text = readIconFile(*folder, path);
            if (!text) return;
            total += text->size();
            out.emplace_back(path, std::string(text->begin(), text->end()));
        });
    } catch (const files::FileError&) {
    }
    return out;
}

std::int64_t smallestText(const Summary& diagram) {
    std::int64_t smallest = 0;
    auto take = [&](std::int64_t size) {
        if (size > 0 && (smallest == 0 || size < smallest)) smallest = size;
    };
    for (const auto& shape : diagram.shapes) {
        if (!shape.label.empty() || shape.type == "class" || shape.type == "sql_table")
            take(shape.fontSize);
    }
    for (const auto& connection : diagram.connections) {
        if (!connection.label.label.empty()) take(connection.label.fontSize);
        for (const auto& label : connection.endLabels) {
            if (!label.label.empty()) take(label.fontSize);
        }
    }
    return smallest;
}

// The compiler's words for an engine it does not know, turned into the engine resolver's.
std::vector<Problem> compileProblems(const std::string& error) {
    static constexpr std::string_view head = "layout option '";
    static constexpr std::string_view tail = "' not recognized";
    if (error.starts_with(head) && error.ends_with(tail) &&
        error.size() >= head.size() + tail.size()) {
        std::string name = error.substr(head.size(), error.size() - head.size() - tail.size());
        return {Problem{0, 0, layout(name).error}};
    }
    return problems(error);
}

struct Candidate {
    Summary diagram;
    std::string engine;
    std::string direction;
    double score = 0;
};

std::optional<Candidate> fitted(const Deadline& deadline, const std::string& source, Size target,
                                const files::ConfinedFolder* folder, TextMeasurer& measurer,
                                const Summary& first, double plain) {
    if (first.rootShape == "sequence_diagram" || first.rootGrid) return std::nullopt;
    std::vector<std::string> directions;
    if (first.rootDirection.empty())
        directions = {"down", "right"};
    else
        directions = {{}};
    std::vector<std::string> engines = {"dagre", "elk"};
    if (first.configuration && first.configuration->engine && !first.configuration->engine->empty())
        engines = {*first.configuration->engine};
    std::optional<Candidate> best;
    for (const std::string& engine : engines) {
        for (const std::string& direction : directions) {
            std::string text =
                direction.empty() ? source : "direction: " + direction + "\n" + source;
            Compiled compiled = measurer.compile(compileFiles(text, folder), engine);
            if (!compiled.summary || deadline.passed()) continue;
            double score =
                fit(compiled.summary->width, compiled.summary->height, target.width, target.height);
            if (!best || score > best->score) {
                best = Candidate{*compiled.summary, engine,
                                 direction.empty() ? first.rootDirection : direction, score};
            }
        }
    }
    if (best && best->score >= fittingThreshold * plain) return best;
    return std::nullopt;
}

Reply onlyProblems(std::vector<Problem> problems) {
    Reply reply;
    reply.problems = std::move(problems);
    return reply;
}

// Everything after the measurer started; a MeasurerError is the measurer ending or its reply
// coming cut.
Reply drawn(const Request& request, const Deadline& deadline, TextMeasurer& measurer,
            const files::ConfinedFolder* view) {
    Compiled compiled = measurer.compile(compileFiles(request.source, view), {});
    if (!compiled.summary) return onlyProblems(compileProblems(compiled.error));
    Summary diagram = *compiled.summary;
    const auto& configuration = diagram.configuration;
    std::string engine = configuration && configuration->engine && !configuration->engine->empty()
                             ? *configuration->engine
                             : "dagre";
    std::string direction = diagram.rootDirection.empty() ? "down" : diagram.rootDirection;
    if (request.target && !request.validateOnly) {
        double plain =
            fit(diagram.width, diagram.height, request.target->width, request.target->height);
        if (auto candidate =
                fitted(deadline, request.source, *request.target, view, measurer, diagram, plain)) {
            diagram = candidate->diagram;
            engine = candidate->engine;
            direction = candidate->direction;
        }
    }
    RenderSettings settings;
    std::vector<Problem> iconProblems;
    for (std::size_t index = 0; index < diagram.shapes.size(); ++index) {
        const auto& icon = diagram.shapes[index].icon;
        if (!icon) continue;
        InlinedIcon inlined = inlineIcon(*icon, view);
        if (inlined.problem)
            iconProblems.push_back(*inlined.problem);
        else if (!inlined.opaque.empty())
            settings.icons.emplace_back(index, inlined.opaque);
    }
    if (!iconProblems.empty()) return onlyProblems(std::move(iconProblems));
    Reply reply;
    reply.smallestText = smallestText(diagram);
    if (request.validateOnly) return reply;
    if (!diagram.rootFill) settings.rootFill = "transparent";
    // The caller's colours apply only to a diagram that chooses no theme of its own.
    settings.ownTheme = configuration && (configuration->themeID || configuration->themeOverrides);
    if (!settings.ownTheme) settings.themeOverrides = overrides(request.colors);
    reply.svg = measurer.renderSvg(diagram.handle, settings);
    reply.width = diagram.width;
    reply.height = diagram.height;
    reply.engine = engine;
    reply.direction = direction;
    return reply;
}

}  // namespace

Reply render(const Request& request, const Deadline& deadline) {
    std::optional<TextMeasurer> measurer;
    try {
        measurer.emplace(driverPath(), deadline);
    } catch (const MeasurerError& error) {
        return onlyProblems(
            {{0, 0, "The text measurer could not start: " + std::string(error.what())}});
    }
    std::optional<files::ConfinedFolder> folder;
    if (!request.folder.empty()) {
        try {
            folder.emplace(request.folder, files::LinkPolicy::followBeneath);
        } catch (const files::FileError&) {
            return onlyProblems({{0, 0, "the folder " + request.folder + " cannot be read"}});
        }
    }
    try {
        return drawn(request, deadline, *measurer, folder ? &*folder : nullptr);
    } catch (const MeasurerError& error) {
        return onlyProblems(
            {{0, 0, "The diagram could not be drawn: " + std::string(error.what())}});
    }
}

}  // namespace corvane::diagram
