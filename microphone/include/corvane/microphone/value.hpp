// The values of the plug-in interface (texts, numbers, dictionaries) as one reference-counted
// handle around a property-list value. The maker's retain and release travel in the handle, so a
// value made by the audio host is freed by the host and one made by the plug-in by the plug-in.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "corvane/microphone/driver.h"
#include "corvane/platform/plist.hpp"

namespace corvane::microphone {

struct ValueHandle {
    CVXValue base;  // first, so that a CVXValue* is a ValueHandle*
    std::atomic<std::uint32_t> references;
    plist::Value value;
};

inline void retainValueHandle(CVXValue* value) {
    reinterpret_cast<ValueHandle*>(value)->references.fetch_add(1, std::memory_order_relaxed);
}

inline void releaseValueHandle(CVXValue* value) {
    auto* handle = reinterpret_cast<ValueHandle*>(value);
    if (handle->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete handle;
}

// A new handle holding `value`, with one reference that the caller owns.
inline CVXValue* makeValue(plist::Value value) {
    auto* handle = new ValueHandle{{retainValueHandle, releaseValueHandle}, {1}, std::move(value)};
    return &handle->base;
}

// The value a handle holds. Every handle of this interface is made by makeValue.
inline const plist::Value& valueOf(const CVXValue* value) {
    return reinterpret_cast<const ValueHandle*>(value)->value;
}

// Releases a handle when the owner goes: `OwnedValue owned{handle};`.
class OwnedValue {
  public:
    OwnedValue() = default;
    explicit OwnedValue(CVXValue* value) : value_(value) {}
    OwnedValue(OwnedValue&& other) noexcept : value_(std::exchange(other.value_, nullptr)) {}
    OwnedValue& operator=(OwnedValue&& other) noexcept {
        std::swap(value_, other.value_);
        return *this;
    }
    ~OwnedValue() {
        if (value_) value_->release(value_);
    }
    CVXValue* get() const { return value_; }
    const plist::Value& value() const { return valueOf(value_); }

  private:
    CVXValue* value_ = nullptr;
};

}  // namespace corvane::microphone
