// Deck drawings: the diagram program in one child, rsvg-convert in another, results cached.
#include "corvane/service/diagram_renderer.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "corvane/platform/blocking.hpp"
#include "corvane/platform/confined_folder.hpp"
#include "corvane/platform/crypto.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/process.hpp"

namespace corvane::service {

namespace fs = std::filesystem;

namespace {

// The D2 package the diagram program drives; a new one draws everything anew.
constexpr std::string_view diagramPackageVersion = "@terrastruct/d2@0.1.33";
constexpr std::string_view dejaVuFolder = "/usr/share/fonts/truetype/dejavu";
// librsvg draws D2's bold and italic labels only when their classes say so.
constexpr std::string_view labelStyleRule =
    "<style>.text-bold{font-weight:bold}.text-italic{font-style:italic}</style>";

// The cache entry's file names.
struct CachedDrawing {
    std::int64_t smallestText = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::string engine;
    std::string direction;
    static constexpr auto jsonFields() {
        using S = CachedDrawing;
        return std::tuple{json::field("smallestText", &S::smallestText, json::omitEmpty),
                          json::field("width", &S::width), json::field("height", &S::height),
                          json::field("engine", &S::engine),
                          json::field("direction", &S::direction)};
    }
};

bool isListedFile(const std::string& name) {
    std::string lower = name;
    for (char& c : lower)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    for (std::string_view extension :
         {".d2", ".png", ".jpg", ".jpeg", ".gif", ".svg", ".webp", ".avif"}) {
        if (lower.ends_with(extension)) return true;
    }
    return false;
}

// The deck folder's imports and images as name, size, modification time and inode, so that an
// edited import or icon draws anew.
std::string folderListing(const fs::path& folder) {
    std::string listing;
    if (folder.empty()) return listing;
    try {
        files::ConfinedFolder confined(folder);
        confined.walk([&](const std::string& path, const struct stat& status) {
            if (!S_ISREG(status.st_mode) || !isListedFile(path)) return;
            listing += path + '\0' + std::to_string(status.st_size) + '\0' +
                       std::to_string(status.st_mtim.tv_sec) + '.' +
                       std::to_string(status.st_mtim.tv_nsec) + '\0' +
                       std::to_string(status.st_ino) + '\n';
        });
    } catch (const files::FileError&) {
        listing += "unreadable";
    }
    return listing;
}

std::string cacheKey(const std::vector<std::string>& parts) {
    Sha256 digest;
    for (const std::string& part : parts) {
        std::string framed = std::to_string(part.size()) + ':' + part;
        digest.update(asBytes(framed));
    }
    return hexEncode(digest.finish());
}

std::optional<std::string> readWhole(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

// The SVG with the label style rule after its outermost opening tag.
std::string withLabelStyles(const std::string& svg) {
    std::size_t open = svg.find("<svg");
    std::size_t end = open == std::string::npos ? std::string::npos : svg.find('>', open);
    if (end == std::string::npos) return svg;
    return svg.substr(0, end + 1) + std::string(labelStyleRule) + svg.substr(end + 1);
}

core::PresentationRenderResult problemsOf(const DiagramToolReply& reply) {
    core::PresentationRenderResult result;
    if (reply.smallestText > 0) result.smallestText = reply.smallestText;
    for (const auto& problem : reply.problems)
        result.problems.push_back({problem.line, problem.column, problem.message});
    return result;
}

}  // namespace

DiagramTool::DiagramTool(fs::path program) : program_(std::move(program)) {}

std::optional<DiagramToolReply> DiagramTool::run(const DiagramToolRequest& request) const {
    process::RunOptions options;
    options.input = json::encode(request);
    options.timeout = timeout;
    options.maxOutputBytes = outputLimit;
    options.errorOutput = process::Stream::null;
    process::RunResult result;
    try {
        result = process::run({program_.string()}, options);
    } catch (const process::ProcessError&) {
        return std::nullopt;
    }
    if (result.timedOut || result.outputTruncated || !result.status.succeeded())
        return std::nullopt;
    try {
        return json::decode<DiagramToolReply>(result.output);
    } catch (const json::DecodeError&) {
        return std::nullopt;
    }
}

DiagramRenderer::DiagramRenderer(fs::path cacheFolder, ElasticThreadPool& pool,
                                 fs::path diagramProgram)
    : cacheFolder_(std::move(cacheFolder)), pool_(pool), tool_(std::move(diagramProgram)) {}

std::string DiagramRenderer::toolVersions() const {
    std::error_code error;
    auto size = fs::file_size(tool_.program(), error);
    auto time = fs::last_write_time(tool_.program(), error).time_since_epoch().count();
    return std::string(diagramPackageVersion) + '\0' + tool_.program().string() + '\0' +
           std::to_string(size) + '\0' + std::to_string(time);
}

std::optional<std::string> DiagramRenderer::convert(const std::vector<std::string>& arguments,
                                                    std::optional<std::string> input) {
    const fs::path fontsConf = cacheFolder_ / "fonts.conf";
    if (!fs::exists(fontsConf)) {
        files::writeFileAtomically(fontsConf, "<?xml version=\"1.0\"?>\n<fontconfig><dir>" +
                                                  std::string(dejaVuFolder) + "</dir><cachedir>" +
                                                  (cacheFolder_ / "fontconfig").string() +
                                                  "</cachedir></fontconfig>\n");
    }
    process::RunOptions options;
    options.environment = {"SOURCE_DATE_EPOCH=0", "FONTCONFIG_FILE=" + fontsConf.string(),
                           "LANG=C.UTF-8"};
    options.input = std::move(input);
    options.timeout = conversionTimeout;
    options.maxOutputBytes = DiagramTool::outputLimit;
    options.errorOutput = process::Stream::null;
    options.addressSpaceLimit = conversionAddressSpace;
    std::vector<std::string> command = {"/usr/bin/rsvg-convert", "--format=pdf", "--dpi-x=72",
                                        "--dpi-y=72"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    try {
        process::RunResult result = process::run(command, options);
        if (result.timedOut || result.outputTruncated || !result.status.succeeded() ||
            !result.output.starts_with("%PDF"))
            return std::nullopt;
        return std::move(result.output);
    } catch (const process::ProcessError&) {
        return std::nullopt;
    }
}

core::PresentationRenderResult DiagramRenderer::drawingNow(
    const std::string& source, const fs::path& folder,
    const std::map<std::string, std::string>& colors,
    const std::optional<core::PresentationArea>& size) {
    return diagramNow(source, folder, colors, size, false).result;
}

DiagramDrawing DiagramRenderer::diagramNow(const std::string& source, const fs::path& folder,
                                           const std::map<std::string, std::string>& colors,
                                           const std::optional<core::PresentationArea>& size,
                                           bool validateOnly) {
    DiagramToolRequest request;
    request.source = source;
    request.folder = folder.string();
    request.colors = colors;
    request.validateOnly = validateOnly;
    if (size) request.target = DiagramToolRequest::Size{size->width, size->height};
    DiagramDrawing drawing;
    if (validateOnly) {
        if (std::optional<DiagramToolReply> reply = tool_.run(request))
            drawing.result = problemsOf(*reply);
        return drawing;
    }
    files::createFolders(cacheFolder_);
    std::string colorText;
    for (const auto& [slot, color] : colors)
        colorText += slot + '=' + color + '\n';
    std::string sizeText = size ? std::to_string(size->width) + 'x' + std::to_string(size->height)
                                : std::string("none");
    const std::string key = cacheKey({"drawing", source, folder.string(), colorText, sizeText,
                                      toolVersions(), folderListing(folder)});
    const fs::path pdf = cacheFolder_ / (key + ".pdf");
    const fs::path svg = cacheFolder_ / (key + ".svg");
    const fs::path record = cacheFolder_ / (key + ".json");
    const auto kept = [&](const CachedDrawing& entry) {
        drawing.result.pdf = pdf;
        if (entry.smallestText > 0) drawing.result.smallestText = entry.smallestText;
        drawing.svg = svg;
        drawing.width = double(entry.width);
        drawing.height = double(entry.height);
        drawing.engine = entry.engine;
        drawing.direction = entry.direction;
        return drawing;
    };
    if (auto cached = readWhole(record); cached && fs::exists(pdf) && fs::exists(svg)) {
        try {
            return kept(json::decode<CachedDrawing>(*cached));
        } catch (const json::DecodeError&) {
        }
    }
    std::optional<DiagramToolReply> reply = tool_.run(request);
    if (!reply) return drawing;
    drawing.result = problemsOf(*reply);
    if (reply->svg.empty() || !reply->problems.empty()) return drawing;
    // The drawing's SVG goes in on standard input: with no file of its own it has no base to
    // load anything from.
    std::optional<std::string> converted = convert({}, withLabelStyles(reply->svg));
    if (!converted) return drawing;
    const CachedDrawing entry{reply->smallestText, reply->width, reply->height, reply->engine,
                              reply->direction};
    files::writeFileAtomically(pdf, *converted);
    files::writeFileAtomically(svg, reply->svg);
    files::writeFileAtomically(record, json::encode(entry));
    return kept(entry);
}

core::PresentationRenderResult DiagramRenderer::pictureNow(const fs::path& svg) {
    files::createFolders(cacheFolder_);
    core::PresentationRenderResult failed;
    failed.problems.push_back({0, 0, std::string(pictureFailure)});
    std::optional<std::string> bytes = readWhole(svg);
    if (!bytes) return failed;
    const std::string key = cacheKey(
        {"picture", svg.string(), *bytes, toolVersions(), folderListing(svg.parent_path())});
    const fs::path pdf = cacheFolder_ / (key + ".pdf");
    core::PresentationRenderResult result;
    if (fs::exists(pdf)) {
        result.pdf = pdf;
        return result;
    }
    // By path, so that librsvg resolves the picture's own files beside or below it, and only
    // those.
    std::optional<std::string> converted = convert({svg.string()}, std::nullopt);
    if (!converted) return failed;
    files::writeFileAtomically(pdf, *converted);
    result.pdf = pdf;
    return result;
}

asio::awaitable<core::PresentationRenderResult> DiagramRenderer::renderDrawing(
    std::string source, fs::path folder, std::map<std::string, std::string> colors,
    std::optional<core::PresentationArea> size) {
    std::function<core::PresentationRenderResult()> work = [=, this] {
        try {
            return drawingNow(source, folder, colors, size);
        } catch (const std::exception&) {
            return core::PresentationRenderResult{};
        }
    };
    co_return co_await awaitOnPool(pool_, std::move(work));
}

asio::awaitable<DiagramDrawing> DiagramRenderer::diagram(std::string source, fs::path folder,
                                                         std::map<std::string, std::string> colors,
                                                         core::PresentationArea target,
                                                         bool validateOnly) {
    std::function<DiagramDrawing()> work = [=, this] {
        try {
            return diagramNow(source, folder, colors, target, validateOnly);
        } catch (const std::exception&) {
            return DiagramDrawing{};
        }
    };
    co_return co_await awaitOnPool(pool_, std::move(work));
}

asio::awaitable<core::PresentationRenderResult> DiagramRenderer::renderPicture(fs::path svg) {
    std::function<core::PresentationRenderResult()> work = [=, this] {
        try {
            return pictureNow(svg);
        } catch (const std::exception&) {
            core::PresentationRenderResult failed;
            failed.problems.push_back({0, 0, std::string(pictureFailure)});
            return failed;
        }
    };
    co_return co_await awaitOnPool(pool_, std::move(work));
}

}  // namespace corvane::service
