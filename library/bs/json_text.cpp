// JSON text in and out through jsoncpp (json_text.h).
#include "bs/json_text.h"

#include <memory>
#include <new>

namespace ZIRVBS {

bool parseJson(const char* begin, const char* end, Json::Value& out, std::string* errors) {
    Json::CharReaderBuilder builder;
    std::string messages;
    bool ok = false;
    try {
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        ok = reader->parse(begin, end, &out, &messages);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {  // the reader's stack limit, among others
        messages += e.what();
        ok = false;
    }
    if (errors) *errors = messages;
    return ok;
}

std::string jsonText(const Json::Value& v) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;  // no \u escapes for bytes above 0x7f: names stay byte for byte
    return Json::writeString(builder, v);
}

}  // namespace ZIRVBS
