// HTTP exchange with the stream dispatcher through libcurl.
#include "bs/dispatcher.h"

#include <cstdlib>
#include <mutex>

#include <curl/curl.h>

#include "bs/json_text.h"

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

int postJson(const std::string& body, WriteCallback write, void* user, bool& handleMade, std::string& error) {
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
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, user);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        // A dispatcher that does not answer must not hold the caller forever.
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, kDispatcherTimeoutS);
        res = curl_easy_perform(curl);
        if (res != CURLE_OK) error = curl_easy_strerror(res);
        curl_easy_cleanup(curl);
    }
    curl_slist_free_all(headers);
    return static_cast<int>(res);
}

}  // namespace ZIRVBS
