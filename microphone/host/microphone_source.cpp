// The microphone device as a PipeWire stream. Its process callback runs on PipeWire's real-time
// thread and only reads the plug-in's ring: no lock, no allocation.
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "audio_host.hpp"
#include "corvane/microphone/value.hpp"

namespace corvane::microphone {
namespace {

// How far the microphone's timeline may wander from the shared clock before it is set back to
// it: a stream that was suspended, or a driver whose clock drifts.
constexpr std::uint64_t maxDriftFrames = 4096;
// The quantum asked of PipeWire, in frames at 48 kHz.
constexpr const char* requestedLatency = "512/48000";

}  // namespace

struct MicrophoneSource::State {
    State(PlugInDriver& driver, std::function<void()> onFailure)
        : plugIn(driver), failed(std::move(onFailure)) {}
    PlugInDriver& plugIn;
    std::function<void()> failed;
    pw_thread_loop* loop = nullptr;
    pw_stream* stream = nullptr;
    spa_hook listener{};
    bool ioRunning = false;   // on PipeWire's loop thread only
    bool positioned = false;  // on the real-time thread only
    std::uint64_t position = 0;
    std::atomic<bool> reportedFailure{false};

    void fail() {
        if (!reportedFailure.exchange(true)) failed();
    }
};

namespace {

void onProcess(void* data) {
    auto& state = *static_cast<MicrophoneSource::State*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(state.stream);
    if (!buffer) return;
    spa_data& first = buffer->buffer->datas[0];
    if (!first.data) {
        pw_stream_queue_buffer(state.stream, buffer);
        return;
    }
    std::uint32_t frames = first.maxsize / sizeof(float);
    if (buffer->requested != 0 && buffer->requested < frames)
        frames = static_cast<std::uint32_t>(buffer->requested);
    const std::uint64_t now = state.plugIn.frameNow();
    const std::uint64_t drift = state.position > now ? state.position - now : now - state.position;
    if (!state.positioned || drift > maxDriftFrames) {
        state.position = now;
        state.positioned = true;
    }
    CVXIOCycleInfo cycle{};
    cycle.inputTime.sampleTime = double(state.position);
    state.plugIn.call().DoIOOperation(state.plugIn.driver(), kCVXObjectMicrophone,
                                      kCVXObjectMicrophoneStream, 0, kCVXOperationReadInput, frames,
                                      &cycle, first.data, nullptr);
    state.position += frames;
    first.chunk->offset = 0;
    first.chunk->stride = sizeof(float);
    first.chunk->size = frames * sizeof(float);
    pw_stream_queue_buffer(state.stream, buffer);
}

void onStateChanged(void* data, pw_stream_state, pw_stream_state now, const char*) {
    auto& state = *static_cast<MicrophoneSource::State*>(data);
    PlugInDriver& plugIn = state.plugIn;
    if (now == PW_STREAM_STATE_STREAMING && !state.ioRunning) {
        state.ioRunning = plugIn.call().StartIO(plugIn.driver(), kCVXObjectMicrophone, 0) == 0;
    } else if (now != PW_STREAM_STATE_STREAMING && state.ioRunning) {
        plugIn.call().StopIO(plugIn.driver(), kCVXObjectMicrophone, 0);
        state.ioRunning = false;
    }
    if (now == PW_STREAM_STATE_ERROR || now == PW_STREAM_STATE_UNCONNECTED) state.fail();
}

const pw_stream_events streamEvents = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = onStateChanged;
    events.process = onProcess;
    return events;
}();

// The text of a property of the plug-in's microphone device.
std::string deviceText(PlugInDriver& plugIn, std::uint32_t selector) {
    const CVXPropertyAddress address{selector, kCVXScopeGlobal, kCVXElementMain};
    CVXValue* handle = nullptr;
    std::uint32_t size = 0;
    if (plugIn.call().GetPropertyData(plugIn.driver(), kCVXObjectMicrophone, 0, &address, 0,
                                      nullptr, sizeof handle, &size, &handle) != 0 ||
        !handle)
        throw std::runtime_error("the microphone has no name");
    OwnedValue owned(handle);
    return owned.value().asString();
}

}  // namespace

MicrophoneSource::MicrophoneSource(PlugInDriver& plugIn, std::function<void()> failed)
    : state_(std::make_unique<State>(plugIn, std::move(failed))) {
    pw_init(nullptr, nullptr);
    const std::string uid = deviceText(plugIn, kCVXPropertyDeviceUID);
    const std::string name = deviceText(plugIn, kCVXPropertyName);
    state_->loop = pw_thread_loop_new("corvane-microphone", nullptr);
    if (!state_->loop) throw std::runtime_error("PipeWire's loop cannot be made");
    pw_properties* properties = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_CLASS,
        "Audio/Source", PW_KEY_NODE_NAME, uid.c_str(), PW_KEY_NODE_DESCRIPTION, name.c_str(),
        PW_KEY_NODE_LATENCY, requestedLatency, nullptr);
    pw_thread_loop_lock(state_->loop);
    state_->stream = pw_stream_new_simple(pw_thread_loop_get_loop(state_->loop), name.c_str(),
                                          properties, &streamEvents, state_.get());
    if (!state_->stream) {
        pw_thread_loop_unlock(state_->loop);
        throw std::runtime_error("PipeWire's stream cannot be made");
    }
    std::uint8_t podBuffer[1024];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, podBuffer, sizeof podBuffer);
    spa_audio_info_raw format{};
    format.format = SPA_AUDIO_FORMAT_F32;
    format.rate = 48000;
    format.channels = 1;
    format.position[0] = SPA_AUDIO_CHANNEL_MONO;
    const spa_pod* params[1] = {
        spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &format)};
    const int connected = pw_stream_connect(
        state_->stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS),
        params, 1);
    if (connected < 0 || pw_thread_loop_start(state_->loop) < 0) {
        pw_thread_loop_unlock(state_->loop);
        throw std::runtime_error("PipeWire is not running");
    }
    pw_thread_loop_unlock(state_->loop);
}

MicrophoneSource::~MicrophoneSource() {
    if (!state_->loop) return;
    pw_thread_loop_stop(state_->loop);
    if (state_->stream) pw_stream_destroy(state_->stream);
    pw_thread_loop_destroy(state_->loop);
}

}  // namespace corvane::microphone
