// Pictures a drawing embeds: raster pictures checked and scaled, SVGs read and written back
// with their pictures prepared.
#include "corvane/diagram/pictures.hpp"

#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "corvane/diagram/render.hpp"
#include "corvane/diagram/sentences.hpp"
#include "corvane/platform/confined_folder.hpp"
#include "corvane/platform/image.hpp"

namespace corvane::diagram {
namespace {

// Turns picture bytes and a media type into something a drawing can embed, or into the end of a
// refusal sentence. The entry point, embeddable, sends raster pictures to a size check and
// possible scaling, and SVGs to a parser that walks the tree and rewrites each reference to a
// picture. A referenced picture goes back through embeddable one level deeper, so SVGs inside SVGs
// get the same treatment until the nesting limit stops them. An unusable reference is dropped
// quietly, while a picture that is refused makes the SVG holding it refused too.
constexpr std::string_view svgType = "image/svg+xml";
constexpr std::string_view xlinkNamespace = "http://www.w3.org/1999/xlink";
constexpr std::string_view xincludeNamespaces[] = {"http://www.w3.org/2001/XInclude",
                                                   "http://www.w3.org/2003/XInclude"};
// The quality of a photograph embedded smaller.
constexpr int scaledJpegQuality = 90;

// The shared ending for an unreadable picture stands after the switch, so a reason outside the
// listed cases also gets a sentence.
std::string refusalOf(image::ImageError::Reason reason) {
    switch (reason) {
        case image::ImageError::Reason::tooLarge:
            return std::string(sentences::pictureTooManyPixels);
        case image::ImageError::Reason::tooLargeToDecode:
            return std::string(sentences::pictureTooLargeToDecode);
        case image::ImageError::Reason::kindNotReadable:
            return std::string(sentences::pictureKindUnreadable);
        case image::ImageError::Reason::unreadable:
            break;
    }
    return std::string(sentences::pictureUnreadable);
}

Embeddable refused(std::string refusal) {
    Embeddable out;
    out.refusal = std::move(refusal);
    return out;
}

Embeddable raster(Bytes bytes, std::string type, int edge) {
    // Only the header is read at first, so a picture with too many pixels or too costly to decode
    // is turned away before memory is spent on its pixels.
    const std::optional<image::PictureHeader> header = image::readHeader(bytes);
    if (!header) return refused(refusalOf(image::ImageError::Reason::unreadable));
    // The product is taken in 64 bits: 70,000 × 70,000 is 4.9 billion, which would wrap round in
    // 32 bits and could pass the check.
    if (std::uint64_t{header->width} * header->height > image::maximumPixels)
        return refused(refusalOf(image::ImageError::Reason::tooLarge));
    if (header->decoderBytes > image::maximumDecoderBytes)
        return refused(refusalOf(image::ImageError::Reason::tooLargeToDecode));
    // A picture that already fits keeps its own bytes and declared type, with no loss from
    // encoding it again. With an edge of 800, a 640 × 480 picture passes through here and a 1600 ×
    // 900 one is decoded smaller.
    if (std::max(header->width, header->height) <= std::uint32_t(edge))
        return {std::move(type), std::move(bytes), std::nullopt};
    // Decoded no larger than it is drawn, as a slide's picture is, and embedded at that size.
    std::optional<image::Picture> picture;
    try {
        picture = image::decode(bytes, image::Orientation::asStored, edge);
    } catch (const image::ImageError& error) {
        return refused(refusalOf(error.reason()));
    }
    // JPEG cannot hold transparency, so a picture with an alpha channel becomes PNG and any other
    // becomes JPEG. The type returned follows this choice, not the type passed in.
    const bool transparent = picture->hasAlpha();
    std::optional<Bytes> encoded =
        transparent ? image::encodePng(*picture) : image::encodeJpeg(*picture, scaledJpegQuality);
    if (!encoded) return refused(refusalOf(image::ImageError::Reason::unreadable));
    return {transparent ? "image/png" : "image/jpeg", std::move(*encoded), std::nullopt};
}

// libxml2 loads nothing from outside for these documents: no external entity, no DTD.
xmlParserInputPtr noExternalLoads(const char*, const char*, xmlParserCtxtPtr) {
    return nullptr;
}

std::string attributeText(xmlDocPtr document, xmlAttrPtr attribute) {
    // An attribute's value is a list of text and entity nodes; the last argument asks for entities
    // to be substituted in the joined text. An empty attribute can give null, which becomes the
    // empty text.
    xmlChar* value = xmlNodeListGetString(document, attribute->children, 1);
    std::string text = value ? reinterpret_cast<const char*>(value) : "";
    xmlFree(value);
    return text;
}

std::string_view nameOf(const xmlChar* name) {
    return name ? std::string_view(reinterpret_cast<const char*>(name)) : std::string_view();
}

// The first number of an attribute's text and its unit; none for a unit other than px.
std::optional<double> pixels(std::string_view text) {
    // strtod needs a terminated string, which a view does not promise, so the text is copied.
    // "12.5px" and "12.5" both give 12.5, while "100%" and "3em" give none because their size
    // depends on the surroundings.
    std::string copy(text);
    char* end = nullptr;
    const double value = std::strtod(copy.c_str(), &end);
    if (end == copy.c_str() || !std::isfinite(value) || value <= 0) return std::nullopt;
    std::string_view unit(end);
    while (!unit.empty() && unit.front() == ' ')
        unit.remove_prefix(1);
    if (!unit.empty() && unit != "px") return std::nullopt;
    return value;
}

// The longest side of the document's own size: its width and height, else its view box.
std::optional<double> ownSize(xmlNodePtr root) {
    // Either side alone is enough: a width of 120 with a height of "100%" gives 120. The view box
    // is read only when neither gives a usable number.
    double longest = 0;
    for (const char* name : {"width", "height"}) {
        xmlChar* value = xmlGetProp(root, reinterpret_cast<const xmlChar*>(name));
        if (value) {
            if (auto size = pixels(reinterpret_cast<const char*>(value)))
                longest = std::max(longest, *size);
            xmlFree(value);
        }
    }
    if (longest > 0) return longest;
    xmlChar* box = xmlGetProp(root, reinterpret_cast<const xmlChar*>("viewBox"));
    if (!box) return std::nullopt;
    double x = 0, y = 0, width = 0, height = 0;
    // The separators may be spaces, commas or both, so "0 0 120 80" and "0,0,120,80" both give
    // 120. All four numbers must be read, as the size comes last.
    const int read = std::sscanf(reinterpret_cast<const char*>(box),
                                 "%lf%*[ ,]%lf%*[ ,]%lf%*[ ,]%lf", &x, &y, &width, &height);
    xmlFree(box);
    if (read != 4 || !std::isfinite(width) || !std::isfinite(height)) return std::nullopt;
    longest = std::max(width, height);
    if (longest <= 0) return std::nullopt;
    return longest;
}

// A reference that names a file by a path: no scheme before the first slash.
bool namesAPath(std::string_view reference) {
    const std::size_t colon = reference.find(':');
    const std::size_t slash = reference.find('/');
    return colon == std::string_view::npos || (slash != std::string_view::npos && slash < colon);
}

// What an SVG's reference to a picture leads to: the picture prepared, its refusal, or nothing
// (the reference is dropped).
std::optional<Embeddable> referenced(std::string_view reference, bool picturePlace, int edge,
                                     const files::ConfinedFolder* folder, int depth) {
    // The scheme is matched in any letter case. A data URL is accepted on any element with a
    // reference, but only if it declares an image type; a file is read only for a picture element.
    if (asciiLowerCased(reference.substr(0, 5)) == "data:") {
        std::optional<DataUrl> data = decodeDataUrl(reference.substr(5));
        if (!data || !data->type.starts_with("image/")) return std::nullopt;
        // Passing depth + 1 bounds the recursion: an SVG that names itself is refused at the
        // nesting limit and does not loop for ever.
        return embeddable(std::move(data->bytes), std::move(data->type), edge, folder, depth + 1);
    }
    if (!picturePlace || !folder || !namesAPath(reference)) return std::nullopt;
    std::string path(reference);
    if (path.size() >= 2 && path.starts_with("./")) path.erase(0, 2);
    // The path is cleaned before it is checked, so a climb hidden in the middle shows:
    // "a/../../b.png" becomes "../b.png" and is dropped. What remains is looked up from the top of
    // the confined folder, even for an SVG in a subfolder.
    path = cleanPath(path);
    if (path.starts_with("/") || path == ".." || path.starts_with("../")) return std::nullopt;
    std::optional<Bytes> bytes = readFolderFile(*folder, path, pictureFileLimit);
    // readFolderFile stops soon after the limit but still returns what it read, so the size has to
    // be checked again here.
    if (!bytes || bytes->size() > pictureFileLimit) return std::nullopt;
    // A dot counts only after the last slash: "img.d/photo" has no extension, "img.d/photo.png"
    // has ".png".
    const std::size_t dot = path.rfind('.');
    const std::size_t slash = path.rfind('/');
    const std::string extension =
        dot != std::string::npos && (slash == std::string::npos || dot > slash) ? path.substr(dot)
                                                                                : std::string();
    std::string type = mediaType(extension);
    // Parameters after a semicolon are cut off, because embeddable compares the whole type to
    // recognise an SVG.
    type = type.substr(0, type.find(';'));
    if (!type.starts_with("image/")) return std::nullopt;
    return embeddable(std::move(*bytes), std::move(type), edge, folder, depth + 1);
}

Embeddable svgDocument(Bytes bytes, int edge, const files::ConfinedFolder* folder, int depth) {
    static std::once_flag once;
    // The entity loader is one setting for the whole process, so it is installed once, before the
    // first document is parsed; from then on it applies to other libxml2 parsing in the process
    // too.
    std::call_once(once, [] {
        xmlInitParser();
        xmlSetExternalEntityLoader(noExternalLoads);
    });
    if (depth > svgNesting) return refused(std::string(sentences::svgNestedTooDeeply));
    const std::string unreadable(sentences::unreadableSvg);
    if (bytes.size() > pictureFileLimit) return refused(unreadable);
    // Entities are replaced as librsvg replaces them, and attributes the document type defaults
    // are made, so that every reference is seen as what converts it would see.
    xmlDocPtr document = xmlReadMemory(reinterpret_cast<const char*>(bytes.data()),
                                       static_cast<int>(bytes.size()), nullptr, nullptr,
                                       XML_PARSE_NONET | XML_PARSE_NOENT | XML_PARSE_DTDATTR |
                                           XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!document) return refused(unreadable);
    // The tree is freed by this guard on every return below, refusals in the middle of the walk
    // included.
    struct Free {
        xmlDocPtr document;
        ~Free() { xmlFreeDoc(document); }
    } owned{document};
    xmlNodePtr root = xmlDocGetRootElement(document);
    if (!root) return refused(unreadable);
    // Pictures inside need no more than twice the SVG's own longest side, and never more than the
    // edge asked for. An SVG 120 wide under an edge of 1000 gives its pictures 240; one 900 wide
    // keeps 1000. Without a readable size, the edge stays as given.
    if (const std::optional<double> size = ownSize(root))
        edge = std::clamp(static_cast<int>(std::ceil(2 * *size)), 1, edge);

    std::vector<xmlNodePtr> dropped;
    // The walk keeps its own stack instead of recursing, so deeply nested elements do not use up
    // the call stack.
    std::vector<xmlNodePtr> pending{root};
    while (!pending.empty()) {
        xmlNodePtr node = pending.back();
        pending.pop_back();
        for (xmlNodePtr child = node->children; child; child = child->next)
            if (child->type == XML_ELEMENT_NODE) pending.push_back(child);
        if (node->ns && std::find(std::begin(xincludeNamespaces), std::end(xincludeNamespaces),
                                  nameOf(node->ns->href)) != std::end(xincludeNamespaces)) {
            dropped.push_back(node);
            continue;
        }
        const std::string_view element = nameOf(node->name);
        const bool picturePlace = element == "image" || element == "feImage";
        for (xmlAttrPtr attribute = node->properties; attribute;) {
            // The next attribute is fetched first, because the current one may be removed and
            // freed below.
            xmlAttrPtr next = attribute->next;
            // libxml2 stores names without their prefix, so the namespace decides: a plain href
            // and an XLink href count under whatever prefix the document uses, and an href of
            // another namespace is left alone.
            const bool reference =
                nameOf(attribute->name) == "href" &&
                (!attribute->ns || nameOf(attribute->ns->href) == xlinkNamespace);
            if (!reference) {
                attribute = next;
                continue;
            }
            std::string value = attributeText(document, attribute);
            const std::size_t first = value.find_first_not_of(" \t\r\n");
            value = first == std::string::npos ? std::string() : value.substr(first);
            // A reference beginning with "#" points inside the same document, to a gradient for
            // instance, and must survive unchanged. Leading white space is stripped first so that
            // it cannot hide the "#" or the scheme.
            if (value.empty() || value.front() == '#') {
                attribute = next;
                continue;
            }
            std::optional<Embeddable> picture =
                referenced(value, picturePlace, edge, folder, depth);
            // One refused picture refuses the whole SVG, with a sentence that names the culprit. A
            // data URL is described as such, to keep its long text out of the message.
            if (picture && picture->refusal) {
                const bool data = asciiLowerCased(value.substr(0, 5)) == "data:";
                return refused(data ? sentences::dataUrlPictureRefused(*picture->refusal)
                                    : sentences::namedPictureRefused(value, *picture->refusal));
            }
            if (picture) {
                const std::string url = dataUrl(*picture);
                // Setting a property that exists replaces its value in place, so the attribute
                // saved as next stays valid. If that fails, the reference is removed so that the
                // old one cannot remain.
                xmlAttrPtr replaced = xmlSetNsProp(node, attribute->ns, attribute->name,
                                                   reinterpret_cast<const xmlChar*>(url.c_str()));
                if (!replaced) xmlRemoveProp(attribute);
            } else {
                // Nothing else outside the document is drawn.
                xmlRemoveProp(attribute);
            }
            attribute = next;
        }
    }
    for (xmlNodePtr node : dropped) {
        xmlUnlinkNode(node);
        xmlFreeNode(node);
    }
    // Defaults and entities are in the elements now: the document type adds nothing.
    if (xmlDtdPtr type = xmlGetIntSubset(document)) {
        // Unlinking also clears the document's own pointer to this node, so the guard does not
        // free it a second time.
        xmlUnlinkNode(reinterpret_cast<xmlNodePtr>(type));
        xmlFreeDtd(type);
    }
    xmlChar* text = nullptr;
    int length = 0;
    xmlDocDumpMemory(document, &text, &length);
    if (!text) return refused(unreadable);
    Embeddable out{std::string(svgType), Bytes(text, text + length), std::nullopt};
    xmlFree(text);
    return out;
}

}  // namespace

std::optional<Bytes> readFolderFile(const files::ConfinedFolder& folder, const std::string& path,
                                    std::size_t limit) {
    try {
        // Non-blocking opening keeps a named pipe without a writer from hanging the program; the
        // check on the opened descriptor then lets only regular files through.
        files::FileDescriptor file = folder.open(path, O_RDONLY | O_NONBLOCK);
        struct stat status {};
        if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
        Bytes bytes;
        std::uint8_t buffer[65536];
        // Reading goes on until the size passes the limit, so a result larger than the limit means
        // "too large". It can exceed the limit by up to one buffer, and the caller must compare.
        while (bytes.size() <= limit) {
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

Embeddable embeddable(Bytes bytes, std::string type, int edge, const files::ConfinedFolder* folder,
                      int depth) {
    // The lower bound of 1 matters further on: svgDocument clamps between 1 and this edge, which
    // is undefined if the edge is smaller, and raster converts it to an unsigned number.
    edge = std::clamp(edge, 1, largestPictureEdge);
    if (asciiLowerCased(type) == svgType) return svgDocument(std::move(bytes), edge, folder, depth);
    return raster(std::move(bytes), std::move(type), edge);
}

std::string dataUrl(const Embeddable& picture) {
    return "data:" + picture.type + ";base64," + base64Encode(picture.bytes);
}

std::optional<DataUrl> decodeDataUrl(std::string_view opaque) {
    // Takes the text after "data:". The first comma ends the header, so later commas belong to the
    // data; without a comma there is nothing to decode.
    const std::size_t comma = opaque.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    std::string_view header = opaque.substr(0, comma);
    const std::string_view payload = opaque.substr(comma + 1);
    bool base64 = false;
    if (asciiLowerCased(header).ends_with(";base64")) {
        base64 = true;
        // Seven is the length of ";base64". For "image/PNG;base64,..." the type comes out as
        // "image/png".
        header.remove_suffix(7);
    }
    DataUrl out;
    out.type = asciiLowerCased(header.substr(0, header.find(';')));
    if (base64) {
        std::string text;
        // Base64 is often wrapped over several lines, and the length tests below count only its
        // real characters.
        for (char c : payload)
            if (!std::isspace(static_cast<unsigned char>(c))) text += c;
        // Refuses oversized data before decoding it. The estimate ignores padding, so "QQ=="
        // counts as 3 bytes though it holds 1; the extra 3 keep data right at the limit from being
        // refused, and the check at the end is exact.
        if (text.size() / 4 * 3 > pictureFileLimit + 3) return std::nullopt;
        // Text without its closing "=" signs is accepted too: "QQ==" has length 4 and goes to the
        // first decoder, "QQ" has length 2 and goes to the second.
        std::optional<Bytes> bytes =
            text.size() % 4 == 0 ? base64Decode(text) : base64DecodeUnpadded(text);
        if (!bytes) return std::nullopt;
        out.bytes = std::move(*bytes);
    } else {
        // Without base64, "%41" becomes the single byte 65. A percent sign not followed by two hex
        // digits is kept as it stands, so "50%" stays three bytes.
        for (std::size_t i = 0; i < payload.size(); ++i) {
            if (payload[i] == '%' && i + 2 < payload.size() &&
                std::isxdigit(static_cast<unsigned char>(payload[i + 1])) &&
                std::isxdigit(static_cast<unsigned char>(payload[i + 2]))) {
                out.bytes.push_back(static_cast<std::uint8_t>(
                    std::stoi(std::string(payload.substr(i + 1, 2)), nullptr, 16)));
                i += 2;
            } else {
                out.bytes.push_back(static_cast<std::uint8_t>(payload[i]));
            }
        }
    }
    if (out.bytes.size() > pictureFileLimit) return std::nullopt;
    return out;
}

}  // namespace corvane::diagram
