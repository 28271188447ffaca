// HTTP exchange with the stream dispatcher through libcurl.
#include "bs/dispatcher.h"

#include <chrono>
#include <cstdlib>
#include <mutex>

#include <curl/curl.h>

#include "bs/json_text.h"
#include "channel/interrupt.h"

namespace ZIRVBS {

namespace {
std::string setting(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : std::string(fallback);
}
}  // namespace

std::string dispatcherURL() { return setting("ZIRV_DISPATCHER_URL", "https://127.0.0.1/xq/stream"); }

std::vector<std::string> excludedDevices() {
    const std::string all = setting("ZIRV_DBPM_EXCLUDED_DEVICES", "XQSA-DBPM010-EX,XQSA-DBPM020-EX");
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= all.size()) {
        size_t comma = all.find(',', start);
        if (comma == std::string::npos) comma = all.size();
        if (comma > start) out.push_back(all.substr(start, comma - start));
        start = comma + 1;
    }
    return out;
}

std::string streamRequest(const std::vector<RequestedChannel>& channels) {
    // jsoncpp keeps an object's members sorted by name, while the dispatcher's request lists them
    // in a fixed order: the frame is fixed text, every value in it is jsoncpp's.
    std::string body = "{\"channels\":[";
    for (size_t i = 0; i < channels.size(); ++i) {
        const RequestedChannel& c = channels[i];
        body += i ? ",{\"name\":" : "{\"name\":";
        body += jsonText(Json::Value(c.name));
        body += ",\"backend\":\"xq-databuffer\",\"modulo\":" + jsonText(Json::Value(c.modulo));
        body += ",\"offset\":" + jsonText(Json::Value(c.offset)) + "}";
    }
    return body +
           "],\"mapping\":{\"incomplete\":\"fill-null\"},\"channelValidation\":{\"inconsistency\":\"keep-as-is\"},"
           "\"sendBehaviour\":{\"strategy\":\"complete-all\"}}";
}

namespace {

// The caller's write callback behind a count of the reply's bytes: a reply past
// kMostReplyBytes ends the transfer (CURLE_WRITE_ERROR) before it is handed on.
struct BoundedSink {
    WriteCallback write;
    void* user;
    size_t bytes = 0;
};

size_t writeBounded(char* chunk, size_t size, size_t count, void* sink) {
    BoundedSink& s = *static_cast<BoundedSink*>(sink);
    const size_t n = size * count;
    if (n > kMostReplyBytes - s.bytes) return 0;  // not n: libcurl stops here
    s.bytes += n;
    return s.write(chunk, size, count, s.user);
}

// The transfer of `curl` run to its end on a multi handle that wakes at least once a slice
// (100 ms). When `interruptible`, from the first slice's end on it asks the interrupt hook once a
// slice: a caller interrupted meanwhile ends the transfer as its time-out would, with
// CURLE_ABORTED_BY_CALLBACK. libcurl's own result otherwise.
CURLcode perform(CURL* curl, bool interruptible) {
    CURLM* multi = curl_multi_init();
    if (!multi) return CURLE_OUT_OF_MEMORY;
    CURLcode res = CURLE_OK;
    if (curl_multi_add_handle(multi, curl) != CURLM_OK) {
        curl_multi_cleanup(multi);
        return CURLE_FAILED_INIT;
    }
    using Clock = std::chrono::steady_clock;
    const int sliceMs = static_cast<int>(channel::kInterruptSlice.count());
    Clock::time_point ask = Clock::now() + channel::kInterruptSlice;  // a quick exchange asks nothing
    for (int running = 1; running;) {
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            res = CURLE_RECV_ERROR;
            break;
        }
        if (!running) break;
        if (curl_multi_poll(multi, nullptr, 0, sliceMs, nullptr) != CURLM_OK) {
            res = CURLE_RECV_ERROR;
            break;
        }
        if (!interruptible || Clock::now() < ask) continue;
        if (channel::interrupted()) {
            res = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        ask = Clock::now() + channel::kInterruptSlice;
    }
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left))
        if (m->msg == CURLMSG_DONE && m->easy_handle == curl && res == CURLE_OK) res = m->data.result;
    curl_multi_remove_handle(multi, curl);
    curl_multi_cleanup(multi);
    return res;
}

}  // namespace

int postJson(const std::string& body, WriteCallback write, void* user, bool& handleMade, std::string& error,
             bool interruptible) {
    // libcurl's global set-up is done once and kept: tearing it down while another thread is
    // inside a transfer is not safe.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    CURL* curl = curl_easy_init();
    handleMade = curl != nullptr;
    CURLcode res = CURLE_FAILED_INIT;
    if (curl) {
        curl_easy_setopt(curl, CURLOPT_URL, dispatcherURL().c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "POST");
        BoundedSink sink{write, user};
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeBounded);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        // A dispatcher that does not answer must not hold the caller forever.
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, kDispatcherTimeoutS);
        res = perform(curl, interruptible);
        if (res != CURLE_OK) error = curl_easy_strerror(res);
        curl_easy_cleanup(curl);
    }
    curl_slist_free_all(headers);
    return static_cast<int>(res);
}

}  // namespace ZIRVBS
