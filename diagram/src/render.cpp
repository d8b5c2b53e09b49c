// The rules of a run: the layout kept, the icons embedded, the colours applied.
#include "corvane/diagram/render.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "corvane/diagram/measurer.hpp"
#include "corvane/diagram/pictures.hpp"
#include "corvane/diagram/sentences.hpp"
#include "corvane/platform/bytes.hpp"
#include "corvane/platform/confined_folder.hpp"

namespace corvane::diagram {

LayoutChoice layout(std::string_view name) {
    if (name.empty() || name == "dagre") return {"dagre", {}};
    if (name == "elk") return {"elk", {}};
    return {{}, sentences::layoutEngineUnavailable(quoted(name))};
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

Problem iconProblem(const std::string& name, std::string_view sentence) {
    return {0, 0, sentences::iconRefused(name, sentence)};
}

}  // namespace

std::string asciiLowerCased(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string mediaType(std::string_view extension) {
    if (extension.empty()) return {};
    const auto& table = systemMediaTypes();
    if (auto found = table.find(std::string(extension)); found != table.end()) return found->second;
    std::string lower = asciiLowerCased(extension);
    if (auto found = table.find(lower); found != table.end()) return found->second;
    static const std::unordered_map<std::string, std::string> images = {
        {".png", "image/png"},  {".jpg", "image/jpeg"},    {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},  {".svg", "image/svg+xml"}, {".webp", "image/webp"},
        {".avif", "image/avif"}};
    if (auto found = images.find(lower); found != images.end()) return found->second;
    return {};
}

InlinedIcon inlineIcon(const Icon& icon, const files::ConfinedFolder* folder, int edge) {
    std::optional<DataUrl> picture;
    std::string name = icon.path;
    if (icon.scheme == "data") {
        name = sentences::iconGivenAsDataUrl;
        picture = decodeDataUrl(icon.opaque);
        if (!picture || !picture->type.starts_with("image/"))
            return {{}, iconProblem(name, sentences::iconNotImage)};
    } else {
        if (!icon.scheme.empty() || !icon.host.empty()) {
            return {{}, iconProblem(icon.text(), sentences::iconIsWebAddress)};
        }
        std::string path = icon.path;
        if (path.size() >= 2 && path.starts_with("./")) path.erase(0, 2);
        path = cleanPath(path);
        std::optional<Bytes> bytes;
        if (folder && !path.starts_with("/") && path != ".." && !path.starts_with("../")) {
            bytes = readFolderFile(*folder, path, iconLimit);
        }
        if (!bytes) return {{}, iconProblem(icon.path, sentences::iconNotInDeckFolder)};
        std::size_t slash = path.rfind('/');
        std::size_t dot = path.rfind('.');
        std::string extension =
            dot != std::string::npos && (slash == std::string::npos || dot > slash)
                ? path.substr(dot)
                : std::string();
        std::string type = mediaType(extension);
        if (!type.starts_with("image/"))
            return {{}, iconProblem(icon.path, sentences::iconNotImage)};
        if (bytes->size() > iconLimit) return {{}, iconProblem(icon.path, sentences::iconTooLarge)};
        picture = DataUrl{type.substr(0, type.find(';')), std::move(*bytes)};
    }
    // An SVG icon is drawn from a data URL, which has no folder for the files it may name.
    Embeddable embedded =
        embeddable(std::move(picture->bytes), std::move(picture->type), edge, nullptr);
    if (embedded.refusal) return {{}, iconProblem(name, *embedded.refusal)};
    const std::string url = dataUrl(embedded);
    return {url.substr(std::string_view("data:").size()), std::nullopt};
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
            auto text = readFolderFile(*folder, path, importBytesLimit);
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

using Clock = std::chrono::steady_clock;

// The time kept free before the deadline for ending the measurer and writing the reply.
constexpr std::chrono::milliseconds replyReserve{1000};

// A layout of the diagram: the plain one (its own engine and direction) or one tried in fitting.
struct Candidate {
    Summary diagram;
    std::string engine;
    std::string direction;
    double score = 0;
};

// Whether another layout could be kept: never for sequence and grid roots, and never once the
// plain layout scores so high that the capped score of another falls short of the threshold.
bool worthFitting(const Candidate& plain) {
    if (plain.diagram.rootShape == "sequence_diagram" || plain.diagram.rootGrid) return false;
    return scoreCap >= fittingThreshold * plain.score;
}

// The other layouts for the target, each compiled only while the time left before `cutoff`
// holds the longest compile so far (the plain one's first). The try that is the plain layout
// again (its engine, and its own or the default direction) takes the plain score uncompiled. A
// compile that runs past `cutoff` throws Abandoned, with the measurer ended.
std::optional<Candidate> fitted(const std::string& source, Size target,
                                const files::ConfinedFolder* folder, TextMeasurer& measurer,
                                const Candidate& plain, Clock::duration plainCost,
                                Clock::time_point cutoff) {
    const Summary& first = plain.diagram;
    std::vector<std::string> directions;
    if (first.rootDirection.empty())
        directions = {"down", "right"};
    else
        directions = {{}};
    std::vector<std::string> engines = {"dagre", "elk"};
    if (first.configuration && first.configuration->engine && !first.configuration->engine->empty())
        engines = {*first.configuration->engine};
    std::optional<Candidate> best;
    Clock::duration longest = plainCost;
    for (const std::string& engine : engines) {
        for (const std::string& direction : directions) {
            std::optional<Candidate> tried;
            if (engine == plain.engine && (direction.empty() || direction == plain.direction)) {
                tried = plain;
            } else {
                const Clock::time_point start = Clock::now();
                if (start + longest > cutoff) return best;
                std::string text =
                    direction.empty() ? source : "direction: " + direction + "\n" + source;
                Compiled compiled = measurer.compile(compileFiles(text, folder), engine, cutoff);
                longest = std::max(longest, Clock::now() - start);
                if (!compiled.summary) continue;
                tried = Candidate{*compiled.summary, engine,
                                  direction.empty() ? first.rootDirection : direction,
                                  fit(compiled.summary->width, compiled.summary->height,
                                      target.width, target.height)};
            }
            if (!best || tried->score > best->score) best = std::move(tried);
        }
    }
    return best;
}

Reply onlyProblems(std::vector<Problem> problems) {
    Reply reply;
    reply.problems = std::move(problems);
    return reply;
}

// How `diagram` is drawn: its icons embedded, its root transparent unless it sets a fill, and
// the caller's colours unless it chooses a theme of its own; or the problems of its icons.
std::vector<Problem> settingsFor(const Summary& diagram, const Request& request,
                                 const files::ConfinedFolder* view, RenderSettings& settings) {
    std::vector<Problem> iconProblems;
    for (std::size_t index = 0; index < diagram.shapes.size(); ++index) {
        const auto& icon = diagram.shapes[index].icon;
        if (!icon) continue;
        // Drawn no larger than its shape, on a slide up to twice the diagram's size.
        const Summary::Shape& shape = diagram.shapes[index];
        const double drawn = 2.0 * double(std::max(shape.width, shape.height));
        const int edge =
            drawn > 0 && drawn < largestPictureEdge ? int(std::ceil(drawn)) : largestPictureEdge;
        InlinedIcon inlined = inlineIcon(*icon, view, edge);
        if (inlined.problem)
            iconProblems.push_back(*inlined.problem);
        else if (!inlined.opaque.empty())
            settings.icons.emplace_back(index, inlined.opaque);
    }
    if (!diagram.rootFill) settings.rootFill = "transparent";
    const auto& configuration = diagram.configuration;
    settings.ownTheme = configuration && (configuration->themeID || configuration->themeOverrides);
    if (!settings.ownTheme) settings.themeOverrides = overrides(request.colors);
    return iconProblems;
}

// Everything after the measurer started; a MeasurerError is the measurer ending or its reply
// coming cut. With a target the plain layout is drawn first: it is the answer unless a layout
// that fits better is both found and drawn while the time allows, so fitting never turns a
// diagram that draws into a time-out.
Reply drawn(const Request& request, const Deadline& deadline, TextMeasurer& measurer,
            const files::ConfinedFolder* view) {
    const Clock::time_point start = Clock::now();
    Compiled compiled = measurer.compile(compileFiles(request.source, view), {});
    if (!compiled.summary) return onlyProblems(compileProblems(compiled.error));
    const Clock::duration plainCost = Clock::now() - start;
    Candidate chosen{*compiled.summary, "dagre", compiled.summary->rootDirection, 0};
    const auto& configuration = chosen.diagram.configuration;
    if (configuration && configuration->engine && !configuration->engine->empty())
        chosen.engine = *configuration->engine;
    if (chosen.direction.empty()) chosen.direction = "down";

    RenderSettings settings;
    std::vector<Problem> iconProblems = settingsFor(chosen.diagram, request, view, settings);
    if (!iconProblems.empty()) return onlyProblems(std::move(iconProblems));
    Reply reply;
    reply.smallestText = smallestText(chosen.diagram);
    if (request.validateOnly) return reply;
    reply.svg = measurer.renderSvg(chosen.diagram.handle, settings);

    if (request.target) {
        chosen.score = fit(chosen.diagram.width, chosen.diagram.height, request.target->width,
                           request.target->height);
        try {
            const Clock::time_point cutoff = deadline.at - replyReserve;
            std::optional<Candidate> best;
            if (worthFitting(chosen))
                best = fitted(request.source, *request.target, view, measurer, chosen, plainCost,
                              cutoff);
            if (best && best->score >= fittingThreshold * chosen.score &&
                best->diagram.handle != chosen.diagram.handle) {
                RenderSettings refitted;
                if (settingsFor(best->diagram, request, view, refitted).empty()) {
                    reply.svg = measurer.renderSvg(best->diagram.handle, refitted, cutoff);
                    chosen = std::move(*best);
                }
            }
        } catch (const MeasurerError&) {
            // Abandoned to keep the deadline, or ended while fitting: the plain picture stands.
        }
    }
    reply.width = chosen.diagram.width;
    reply.height = chosen.diagram.height;
    reply.engine = chosen.engine;
    reply.direction = chosen.direction;
    return reply;
}

}  // namespace

Reply preparedPicture(const Request& request) {
    std::optional<files::ConfinedFolder> folder;
    try {
        folder.emplace(request.folder, files::LinkPolicy::followBeneath);
    } catch (const files::FileError&) {
        return onlyProblems({{0, 0, sentences::folderUnreadable(request.folder)}});
    }
    std::optional<Bytes> bytes = readFolderFile(*folder, request.picture, pictureFileLimit);
    if (!bytes) return onlyProblems({{0, 0, std::string(sentences::svgNotInFolder)}});
    if (bytes->size() > pictureFileLimit)
        return onlyProblems({{0, 0, std::string(sentences::svgTooLarge)}});
    Embeddable prepared =
        embeddable(std::move(*bytes), "image/svg+xml", largestPictureEdge, &*folder);
    // One that cannot be read at all is said as one that cannot be drawn.
    if (prepared.refusal == sentences::unreadableSvg)
        return onlyProblems({{0, 0, std::string(sentences::svgNotDrawn)}});
    if (prepared.refusal)
        return onlyProblems({{0, 0, sentences::svgPictureRefused(*prepared.refusal)}});
    Reply reply;
    reply.svg.assign(prepared.bytes.begin(), prepared.bytes.end());
    return reply;
}

Reply render(const Request& request, const Deadline& deadline) {
    std::optional<TextMeasurer> measurer;
    try {
        measurer.emplace(driverPath(), deadline);
    } catch (const MeasurerError& error) {
        return onlyProblems({{0, 0, sentences::measurerDidNotStart(error.what())}});
    }
    std::optional<files::ConfinedFolder> folder;
    if (!request.folder.empty()) {
        try {
            folder.emplace(request.folder, files::LinkPolicy::followBeneath);
        } catch (const files::FileError&) {
            return onlyProblems({{0, 0, sentences::folderUnreadable(request.folder)}});
        }
    }
    try {
        return drawn(request, deadline, *measurer, folder ? &*folder : nullptr);
    } catch (const MeasurerError& error) {
        return onlyProblems({{0, 0, sentences::diagramNotDrawn(error.what())}});
    }
}

}  // namespace corvane::diagram
