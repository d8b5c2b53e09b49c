// libcurl's easy interface, one handle per POST. The time limit is not libcurl's own timer: the
// progress callback, which libcurl calls often while a transfer runs or waits, ends the transfer
// once the call's context has ended, so the limit follows whatever clock the context runs on.
#include "corvane/https/client.hpp"

#include <curl/curl.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "corvane/platform/secure_buffer.hpp"

namespace corvane::https {

namespace {

// Global setup must run before an easy handle is made; call_once also makes a second constructor
// on another thread wait until the first has finished it.
void initializeCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct AnswerSink {
    Bytes body;
    std::size_t readLimit = 0;
    bool limitReached = false;
};

// Takes what fits and stops the transfer as soon as the limit is met, even exactly: with a limit
// of 10 and 8 bytes stored, 5 more bytes add 2 and the return is 0. The body never exceeds
// readLimit, so room cannot wrap.
std::size_t storeAnswerBytes(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<AnswerSink*>(user);
    const std::size_t length = size * count;
    const std::size_t room = sink->readLimit - sink->body.size();
    const std::size_t taken = length < room ? length : room;
    sink->body.insert(sink->body.end(), reinterpret_cast<const std::uint8_t*>(data),
                      reinterpret_cast<const std::uint8_t*>(data) + taken);
    if (sink->body.size() < sink->readLimit) return length;
    // Enough read: a count other than the length given makes libcurl stop the transfer.
    sink->limitReached = true;
    return 0;
}

// A nonzero return makes libcurl abort the transfer.
int endWhenContextEnded(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const Context*>(user)->done() ? 1 : 0;
}

// Header lines hold credentials: they are zeroed before libcurl frees them.
struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() {
        // Wiped in a pass of its own, since freeing the list takes the nodes and their strings
        // with it.
        for (curl_slist* item = list; item; item = item->next)
            secureZero(item->data, std::strlen(item->data));
        curl_slist_free_all(list);
    }
};

struct EasyHandle {
    CURL* handle = curl_easy_init();
    ~EasyHandle() { curl_easy_cleanup(handle); }
};

}  // namespace

HttpsClient::HttpsClient(std::string caFile) : caFile_(std::move(caFile)) {
    initializeCurlOnce();
}

HttpsAnswer HttpsClient::post(const Context& ctx, std::string_view url,
                              const std::vector<std::string>& headers, ByteView body,
                              std::chrono::nanoseconds limit, std::size_t readLimit) const {
    HttpsAnswer answer;
    EasyHandle easy;
    if (!easy.handle) return answer;
    CURL* curl = easy.handle;
    const auto [limited, cancel] = withTimeout(ctx, limit);

    HeaderList list;
    for (const std::string& header : headers) {
        curl_slist* extended = curl_slist_append(list.list, header.c_str());
        // A failed append leaves the old list untouched, so the destructor still wipes and frees
        // the lines added so far.
        if (!extended) return answer;
        list.list = extended;
    }
    // No "Expect: 100-continue" pause before larger bodies.
    if (curl_slist* extended = curl_slist_append(list.list, "Expect:")) list.list = extended;

    AnswerSink sink;
    sink.readLimit = readLimit;
    // libcurl wants a terminated string, which a string_view does not promise.
    const std::string target(url);
    // The chain stops at the first option refused, and then nothing is sent: a transfer without
    // certificate checks or the context callback cannot start. The callback runs only with
    // NOPROGRESS at 0. POSTFIELDS keeps a pointer and no copy, so body must outlive the transfer,
    // and its explicit size lets it hold zero bytes.
    bool configured =
        curl_easy_setopt(curl, CURLOPT_URL, target.c_str()) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_POST, 1L) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data()) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) ==
            CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.list) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, storeAnswerBytes) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, endWhenContextEnded) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &limited) == CURLE_OK;
    // Clearing CAPATH drops the default certificate directory, which would otherwise count beside
    // the caller's file.
    if (configured && !caFile_.empty())
        configured = curl_easy_setopt(curl, CURLOPT_CAINFO, caFile_.c_str()) == CURLE_OK &&
                     curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr) == CURLE_OK;
    if (!configured || limited.done()) return answer;

    const CURLcode code = curl_easy_perform(curl);
    // Read before cancel(), so that the cancel itself cannot pass for an expired limit.
    const bool limitPassed = limited.done();
    // Ends the limit's timer with the call.
    cancel();
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // A write error with limitReached set is the sink's own stop, so it counts as an answer.
    // Otherwise the status decides: a 200 whose body breaks off is unreadable, while the same
    // break after the limit, or with no status (0), returns kind none and drops the bytes.
    if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && sink.limitReached)) {
        answer.kind = HttpsAnswer::Kind::answered;
    } else if (status > 0 && !limitPassed) {
        answer.kind = HttpsAnswer::Kind::unreadable;
    } else {
        return answer;
    }
    answer.status = static_cast<int>(status);
    answer.body = std::move(sink.body);
    return answer;
}

}  // namespace corvane::https
