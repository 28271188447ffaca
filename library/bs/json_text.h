// JSON text in and out through jsoncpp: the stream request to the dispatcher, its reply and the
// main header of each stream message.
//
// Threads: any; no locks, no state. Never throws but for std::bad_alloc.
#pragma once

#include <string>

#include <json/json.h>

namespace ZIRVBS {

// Parses [begin, end) into `out`. false for text that is no JSON, and for text nested deeper than
// the reader allows (its stack limit), which the reader reports by throwing; `errors` (when
// given) then holds the reader's messages.
bool parseJson(const char* begin, const char* end, Json::Value& out, std::string* errors = nullptr);
inline bool parseJson(const std::string& text, Json::Value& out, std::string* errors = nullptr) {
    return parseJson(text.data(), text.data() + text.size(), out, errors);
}

// The compact text of a value, without a line break. Strings are escaped as JSON needs (quotes,
// backslashes, control characters); their other bytes pass unchanged, so a name comes out exactly
// as it went in.
std::string jsonText(const Json::Value& v);

}  // namespace ZIRVBS
