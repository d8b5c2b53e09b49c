// Reads arbitrary bytes as an SVG a drawing embeds and as a data URL's text. An SVG that is not
// refused comes back as an SVG that reads again, with no document type and nothing refused the
// second time; a data URL never decodes to more than the limit.
#include <corvane/diagram/pictures.hpp>

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::diagram;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto url = decodeDataUrl(text); url && url->bytes.size() > pictureFileLimit)
        std::abort();
    const Embeddable svg =
        embeddable(corvane::Bytes(data, data + size), "image/svg+xml", largestPictureEdge, nullptr);
    if (svg.refusal) return 0;
    const std::string_view written(reinterpret_cast<const char*>(svg.bytes.data()),
                                   svg.bytes.size());
    if (svg.type != "image/svg+xml" || written.find("<!DOCTYPE") != std::string_view::npos)
        std::abort();
    if (embeddable(svg.bytes, svg.type, largestPictureEdge, nullptr).refusal) std::abort();
    return 0;
}
