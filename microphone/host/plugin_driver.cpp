/*
 * Loads the microphone plug-in from a shared module, drives it through its C table and gives it a
 * clock and a place to report property changes. Construction runs in a fixed order: load the
 * module, call its factory, ask for the driver interface, fill the host record, initialise, then
 * read the plug-in's time anchor. Frame numbers are later derived from that anchor and the
 * monotonic clock. Change reports come back through a static callback, which finds its object from
 * the host record and calls the handler under a mutex.
 */
#include <dlfcn.h>
#include <time.h>

#include <stdexcept>

#include "audio_host.hpp"

namespace corvane::microphone {

PlugInDriver::PlugInDriver(const std::filesystem::path& path,
                           std::optional<std::string> allowedProducer)
    : allowedProducer_(allowedProducer.value_or("")) {
    // RTLD_NOW makes an unresolved symbol fail here rather than at a later call, and RTLD_LOCAL
    // keeps the module's symbols out of other modules' lookups.
    module_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module_) throw std::runtime_error("the microphone plug-in cannot be loaded");
    auto factory = reinterpret_cast<CVXFactory>(::dlsym(module_, CVX_FACTORY_NAME));
    const CVXUUID type = CVX_UUID_PLUGIN_TYPE;
    void* made = factory ? factory(nullptr, &type) : nullptr;
    if (!made) throw std::runtime_error("the microphone plug-in has no driver");
    void* driver = nullptr;
    // The factory returns a pointer to a pointer to the table, hence the double indirection.
    auto* interface = *static_cast<CVXDriverInterface**>(made);
    if (interface->QueryInterface(made, CVX_UUID_DRIVER_INTERFACE, &driver) != 0 || !driver)
        throw std::runtime_error("the microphone plug-in has no driver interface");
    driver_ = static_cast<CVXDriverRef>(driver);
    // The record points into allowedProducer_, a member, so the text lasts as long as this object.
    host_.record = {timebase, hostTime, propertiesChanged,
                    allowedProducer ? allowedProducer_.c_str() : nullptr};
    host_.owner = this;
    // Stays in use as frame 0 if the plug-in gives no time stamp below.
    anchor_ = hostTimeNow();
    if (call().Initialize(driver_, &host_.record) != 0)
        throw std::runtime_error("the microphone plug-in cannot be initialised");
    double sampleTime = 0;
    std::uint64_t zeroHostTime = 0, seed = 0;
    // The anchor the plug-in took: the host time of sample time 0.
    if (call().GetZeroTimeStamp(driver_, kCVXObjectMicrophone, 0, &sampleTime, &zeroHostTime,
                                &seed) == 0)
        anchor_ = zeroHostTime - static_cast<std::uint64_t>(sampleTime * (1e9 / 48000.0));
    ticksPerFrame_ = 1e9 / 48000.0;
}

PlugInDriver::~PlugInDriver() {
    if (driver_) call().Release(driver_);
    // The module stays loaded: its state is the process's for its whole life.
}

std::uint64_t PlugInDriver::hostTimeNow() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::uint64_t(now.tv_sec) * 1'000'000'000u + std::uint64_t(now.tv_nsec);
}

std::uint64_t PlugInDriver::frameNow() const {
    // The fraction is dropped: 50,000 ns after the anchor is 2.4 frames, so frame 2.
    return static_cast<std::uint64_t>(double(hostTimeNow() - anchor_) / ticksPerFrame_);
}

void PlugInDriver::onPropertiesChanged(
    std::function<void(CVXObjectID, const CVXPropertyAddress&)> handler) {
    // propertiesChanged holds this mutex while the handler runs, so a handler that called this
    // method would deadlock.
    std::lock_guard lock(handlerMutex_);
    handler_ = std::move(handler);
}

void PlugInDriver::timebase(const CVXHost*, std::uint32_t* numerator, std::uint32_t* denominator) {
    *numerator = 1;
    *denominator = 1;
}

std::uint64_t PlugInDriver::hostTime(const CVXHost*) {
    return hostTimeNow();
}

CVXStatus PlugInDriver::propertiesChanged(const CVXHost* host, CVXObjectID object,
                                          std::uint32_t count,
                                          const CVXPropertyAddress* addresses) {
    // The plug-in hands back the pointer it got in Initialize. The cast works only while the
    // record sits at the very start of Host.
    PlugInDriver* self = reinterpret_cast<const Host*>(host)->owner;
    std::lock_guard lock(self->handlerMutex_);
    if (!self->handler_) return 0;
    for (std::uint32_t index = 0; index < count; ++index)
        self->handler_(object, addresses[index]);
    return 0;
}

}  // namespace corvane::microphone
