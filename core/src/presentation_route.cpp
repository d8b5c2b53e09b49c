// The show's route, positions and audience surfaces: canonical equality, lookups, hashes and the
// surface's one-case JSON form.
#include <functional>

#include "corvane/core/presentation_show.hpp"

namespace corvane::core {

namespace {

// The order must match the alternatives of the payload, because toJson uses payload.index() as a
// position in this table and fromJson compares against the same numbers.
constexpr std::array<std::pair<int, std::string_view>, 3> surfaceCaseNames{{
    {0, "neutral"},
    {1, "blank"},
    {2, "slide"},
}};

// Hashes the canonical form, so that texts which compare equal also hash equal. A composed U+00E9
// and an e followed by U+0301 must land in the same bucket.
std::size_t showTextHash(std::string_view text) {
    return std::hash<std::string>{}(unicode::canonicalForm(text));
}

}  // namespace

bool PresentationRoute::Slide::operator==(const Slide& other) const {
    return steps == other.steps && optional == other.optional &&
           unicode::canonicallyEqual(id, other.id);
}

bool PresentationRoute::operator==(const PresentationRoute& other) const {
    return slides == other.slides && unicode::canonicallyEqual(revision, other.revision);
}

// Puts the wanted id into canonical form once and compares it with each slide's. If ids repeat,
// the first slide wins.
std::optional<std::size_t> PresentationRoute::indexOf(std::string_view id) const {
    const std::string wanted = unicode::canonicalForm(id);
    for (std::size_t index = 0; index < slides.size(); ++index) {
        if (unicode::canonicalForm(slides[index].id) == wanted) return index;
    }
    return std::nullopt;
}

// The pointer leads into slides and is good only while that vector is neither changed nor moved.
const PresentationRoute::Slide* PresentationRoute::find(std::string_view id) const {
    const std::optional<std::size_t> index = indexOf(id);
    return index ? &slides[*index] : nullptr;
}

bool PresentationPosition::operator==(const PresentationPosition& other) const {
    return step == other.step && unicode::canonicallyEqual(slideID, other.slideID);
}

bool AudienceSurface::operator==(const AudienceSurface& other) const {
    if (payload.index() != other.payload.index()) return false;
    // The alternatives already match here, so a missing slide means both are neutral or both
    // blank, and theirs cannot be null below.
    const Slide* mine = slide();
    if (!mine) return true;
    const Slide* theirs = other.slide();
    return mine->position == theirs->position &&
           unicode::canonicallyEqual(mine->revision, theirs->revision);
}

AudienceSurface AudienceSurface::fromJson(json::Value value) {
    const std::size_t which = json::findSingleCase(value, surfaceCaseNames);
    if (which == 0) return neutral();
    if (which == 1) return blank();
    const json::Value inner = *value.find("slide");
    // Errors inside the payload are passed on with "slide" added to their place, so the message
    // leads to the right member.
    try {
        Slide slide;
        json::detail::readField(inner, slide.revision, "revision", 0);
        json::detail::readField(inner, slide.position, "position", 0);
        return {std::move(slide)};
    } catch (const json::DecodeError& error) {
        json::detail::throwAt("slide", error);
    }
}

// Cases without a payload still get an empty object, as in {"neutral":{}}, while a slide carries
// its revision and position inside.
void AudienceSurface::toJson(json::Writer& writer) const {
    writer.beginObject();
    writer.key(surfaceCaseNames[payload.index()].second);
    writer.beginObject();
    if (const Slide* shown = slide()) {
        writer.key("revision");
        writer.string(shown->revision);
        writer.key("position");
        json::encodeInto(writer, shown->position);
    }
    writer.endObject();
    writer.endObject();
}

}  // namespace corvane::core

std::size_t std::hash<corvane::core::PresentationPosition>::operator()(
    const corvane::core::PresentationPosition& position) const noexcept {
    // Uses the same two parts as operator==, so equal positions have equal hashes.
    return corvane::core::showTextHash(position.slideID) * 31 +
           std::hash<std::int64_t>{}(position.step);
}

std::size_t std::hash<corvane::core::AudienceSurface>::operator()(
    const corvane::core::AudienceSurface& surface) const noexcept {
    // Starting from the case number keeps neutral at 0 and blank at 1, and a slide then mixes in
    // its revision and position.
    std::size_t hash = surface.payload.index();
    if (const auto* slide = surface.slide()) {
        hash = hash * 31 + corvane::core::showTextHash(slide->revision);
        hash = hash * 31 + std::hash<corvane::core::PresentationPosition>{}(slide->position);
    }
    return hash;
}
