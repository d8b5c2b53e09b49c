// The microphone device as a PipeWire stream. Its process callback runs on PipeWire's data
// thread, real-time where the system allows it, and only reads the plug-in's ring: no lock, no
// allocation.
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "audio_host.hpp"
#include "capture_cursor.hpp"
#include "corvane/microphone/value.hpp"

namespace corvane::microphone {
namespace {

// The quantum asked of PipeWire, in frames at 48 kHz.
constexpr const char* requestedLatency = "512/48000";
// PipeWire's configuration for clients whose data thread asks for real-time scheduling (its
// own recorder and player use it); where that is not allowed, the thread runs as any other.
constexpr const char* realTimeClientConfiguration = "client-rt.conf";

}  // namespace

// PipeWire hands this object's address back to the callbacks as their data pointer, so it has to
// stay at one address for as long as the listeners are attached. It is held through a unique_ptr
// for that. Its fields are split by thread: the loop thread starts and stops IO, and the data
// thread reads samples.
struct MicrophoneSource::State {
    State(PlugInDriver& driver, std::function<void()> onFailure)
        : plugIn(driver), failed(std::move(onFailure)) {}
    PlugInDriver& plugIn;
    std::function<void()> failed;
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    spa_hook coreListener{};
    pw_stream* stream = nullptr;
    spa_hook listener{};
    bool ioRunning = false;  // on PipeWire's loop thread only
    CaptureCursor cursor;    // on the data thread only
    std::atomic<bool> reportedFailure{false};

    void fail() {
        // exchange returns the previous value, so only the first caller sees false and runs the
        // callback. A lost connection can show up both as a core error and as a stream state, and
        // the owner still hears of it once.
        if (!reportedFailure.exchange(true)) failed();
    }
};

namespace {

void onProcess(void* data) {
    auto& state = *static_cast<MicrophoneSource::State*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(state.stream);
    // The stream has no free buffer at the moment; nothing was taken, so nothing has to be given
    // back.
    if (!buffer) return;
    spa_data& first = buffer->buffer->datas[0];
    // A dequeued buffer has to be queued again even when it has no mapped memory, or the stream's
    // pool would shrink by one each time.
    if (!first.data) {
        pw_stream_queue_buffer(state.stream, buffer);
        return;
    }
    // The capacity is the upper limit and PipeWire's request can only lower it. With maxsize 8192
    // there is room for 8192 / 4 = 2048 frames: a request for 512 gives 512, while a request of 0,
    // meaning no suggestion, or of 4096 leaves 2048.
    std::uint32_t frames = first.maxsize / sizeof(float);
    if (buffer->requested != 0 && buffer->requested < frames)
        frames = static_cast<std::uint32_t>(buffer->requested);
    // The read position follows the host clock through frameNow, which counts frames from the same
    // anchor as the plug-in's time stamps.
    state.cursor.read(state.plugIn.driver(), state.plugIn.frameNow(), frames,
                      static_cast<float*>(first.data));
    // The chunk tells the consumer which bytes are valid. One frame is one mono float, so the
    // stride is 4, and 512 frames make a size of 2048 bytes.
    first.chunk->offset = 0;
    first.chunk->stride = sizeof(float);
    first.chunk->size = frames * sizeof(float);
    pw_stream_queue_buffer(state.stream, buffer);
}

void onStateChanged(void* data, pw_stream_state, pw_stream_state now, const char*) {
    auto& state = *static_cast<MicrophoneSource::State*>(data);
    PlugInDriver& plugIn = state.plugIn;
    // ioRunning pairs each successful StartIO with one StopIO. A repeated streaming state does not
    // start IO twice, and a refused StartIO leaves the flag false, so leaving the state later does
    // not stop what never ran.
    if (now == PW_STREAM_STATE_STREAMING && !state.ioRunning) {
        state.ioRunning = plugIn.call().StartIO(plugIn.driver(), kCVXObjectMicrophone, 0) == 0;
    } else if (now != PW_STREAM_STATE_STREAMING && state.ioRunning) {
        plugIn.call().StopIO(plugIn.driver(), kCVXObjectMicrophone, 0);
        state.ioRunning = false;
    }
    if (now == PW_STREAM_STATE_ERROR || now == PW_STREAM_STATE_UNCONNECTED) state.fail();
}

// The connection's own errors end the host: PipeWire went away.
void onCoreError(void* data, std::uint32_t id, int, int, const char*) {
    // Errors of other objects on the connection carry their own id and do not end the host.
    if (id == PW_ID_CORE) static_cast<MicrophoneSource::State*>(data)->fail();
}

// The value-initialised table leaves callbacks that are not set here null, which PipeWire skips.
// The version tells it which members the table has.
const pw_core_events coreEvents = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    events.error = onCoreError;
    return events;
}();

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
    // The property's data is a pointer, so the room offered is the size of the handle and not the
    // length of the text. A zero status with a null handle counts as a failure too.
    if (plugIn.call().GetPropertyData(plugIn.driver(), kCVXObjectMicrophone, 0, &address, 0,
                                      nullptr, sizeof handle, &size, &handle) != 0 ||
        !handle)
        throw std::runtime_error("the microphone has no name");
    // The holder of a reference must release it once, so the handle goes to its owner before the
    // text is taken out.
    OwnedValue owned(handle);
    return owned.value().asString();
}

}  // namespace

MicrophoneSource::MicrophoneSource(PlugInDriver& plugIn, std::function<void()> failed)
    : state_(std::make_unique<State>(plugIn, std::move(failed))) {
    // PipeWire has to be initialised before its other functions are used.
    pw_init(nullptr, nullptr);
    const std::string uid = deviceText(plugIn, kCVXPropertyDeviceUID);
    const std::string name = deviceText(plugIn, kCVXPropertyName);
    state_->loop = pw_thread_loop_new("corvane-microphone", nullptr);
    if (!state_->loop) throw std::runtime_error("PipeWire's loop cannot be made");
    // Keys and values alternate up to the closing null pointer; a missing value would shift the
    // pairs after it. PipeWire copies the strings, so uid and name need not outlive the
    // constructor.
    pw_properties* properties = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_CLASS,
        "Audio/Source", PW_KEY_NODE_NAME, uid.c_str(), PW_KEY_NODE_DESCRIPTION, name.c_str(),
        PW_KEY_NODE_LATENCY, requestedLatency, nullptr);
    // Held until setup is complete. The loop's thread starts further down while the lock is still
    // taken, so its callbacks cannot run against a half-built state.
    pw_thread_loop_lock(state_->loop);
    pw_loop* loop = pw_thread_loop_get_loop(state_->loop);
    state_->context = pw_context_new(
        loop, pw_properties_new(PW_KEY_CONFIG_NAME, realTimeClientConfiguration, nullptr), 0);
    // Where PipeWire has no such configuration, the stream connects with the default one.
    if (!state_->context) state_->context = pw_context_new(loop, nullptr, 0);
    if (!state_->context) {
        // The properties belong to this function until pw_stream_new takes them over. The exits
        // before that call free them, and the exits after it must not.
        pw_properties_free(properties);
        pw_thread_loop_unlock(state_->loop);
        throw std::runtime_error("PipeWire's context cannot be made");
    }
    state_->core = pw_context_connect(state_->context, nullptr, 0);
    if (!state_->core) {
        pw_properties_free(properties);
        pw_thread_loop_unlock(state_->loop);
        throw std::runtime_error("PipeWire is not running");
    }
    pw_core_add_listener(state_->core, &state_->coreListener, &coreEvents, state_.get());
    state_->stream = pw_stream_new(state_->core, name.c_str(), properties);
    if (!state_->stream) {
        pw_thread_loop_unlock(state_->loop);
        throw std::runtime_error("PipeWire's stream cannot be made");
    }
    pw_stream_add_listener(state_->stream, &state_->listener, &streamEvents, state_.get());
    // The format description is built inside this buffer and params points into it, so it must
    // stay in scope until pw_stream_connect has returned.
    std::uint8_t podBuffer[1024];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, podBuffer, sizeof podBuffer);
    spa_audio_info_raw format{};
    // The only format offered, so negotiation cannot settle on another. onProcess relies on this
    // when it treats the buffer as packed floats, and requestedLatency counts in the same 48000
    // Hz.
    format.format = SPA_AUDIO_FORMAT_F32;
    format.rate = 48000;
    format.channels = 1;
    format.position[0] = SPA_AUDIO_CHANNEL_MONO;
    const spa_pod* params[1] = {
        spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &format)};
    // The direction is output because the stream supplies samples to the graph, even though
    // applications see a source. MAP_BUFFERS provides the data pointer that onProcess writes
    // through, and RT_PROCESS makes PipeWire call onProcess directly on the data thread.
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
    // Stopping joins the loop's thread and must be done without holding the loop's lock. The
    // objects then go in reverse order of creation, each before the one it was made from, and the
    // loop last.
    pw_thread_loop_stop(state_->loop);
    if (state_->stream) pw_stream_destroy(state_->stream);
    if (state_->core) pw_core_disconnect(state_->core);
    if (state_->context) pw_context_destroy(state_->context);
    pw_thread_loop_destroy(state_->loop);
}

}  // namespace corvane::microphone
