// Bidirectional presentation state carried by rows, buffers and the terminal. Drawing is the
// views' business; these are the values they read.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvane::termloom {

enum class BidiSupportMode : std::uint8_t { implicit, explicit_ };
enum class BidiDirection : std::uint8_t { leftToRight, rightToLeft };
// presentationMode() casts a computed number from 0 to 5 to this type, so the order of the
// enumerators must not change.
enum class BidiPresentationMode : std::uint8_t {
    implicitLeftToRight,
    implicitRightToLeft,
    implicitAutoLeftToRight,
    implicitAutoRightToLeft,
    explicitLeftToRight,
    explicitRightToLeft,
};
enum class BidiHostPolicy : std::uint8_t { respectTerminal, legacyLeftToRight };

struct BidiPresentationState {
    BidiSupportMode supportMode = BidiSupportMode::implicit;
    bool autodetectDirection = true;
    BidiDirection fallbackDirection = BidiDirection::leftToRight;
    bool boxMirroring = false;

    static constexpr BidiPresentationState defaultState() { return {}; }

    // Explicit mode ignores autodetection: right-to-left gives 4 + 1 = 5, explicitRightToLeft. The
    // default state has a = 1 and d = 0, so 2, implicitAutoLeftToRight.
    BidiPresentationMode presentationMode() const {
        int d = fallbackDirection == BidiDirection::rightToLeft ? 1 : 0;
        int a = autodetectDirection ? 1 : 0;
        return static_cast<BidiPresentationMode>(
            supportMode == BidiSupportMode::explicit_ ? 4 + d : 2 * a + d);
    }
    bool operator==(const BidiPresentationState&) const = default;
    // Each field has a bit of its own, 0 to 3, so unequal states get different hashes; the default
    // gives 2. A third value in either enum would spill into a neighbour's bit.
    std::size_t hash() const {
        return static_cast<std::size_t>(supportMode) | (autodetectDirection ? 2u : 0u) |
               (static_cast<std::size_t>(fallbackDirection) << 2) | (boxMirroring ? 8u : 0u);
    }
};

}  // namespace corvane::termloom
