/*
 * Defines the library's fixed texts and reads the pulse-id channel name from the environment once,
 * so later changes have no effect.
 */
#include "model/text_constants.h"

#include <cstdlib>

const std::string DEFAULT_DEVICE_ATTRIBUTE_DELIMINATOR = ":";
const std::string SYNCHRONOUS_GROUP_NAME_IN_BSDATAHOLDER = "gBS2CA";
const std::string INVALID_ENUM_RETURN_STRING = "invalid_enum_value";

static std::string pulse_id_pv() {
    const char* s = std::getenv("ZIRV_PULSE_ID_PV");
    // A variable set to an empty text counts as unset.
    return s && *s ? s : "ZIRV-PULSE-ID";
}
const std::string XQ_PULSE_ID_PV = pulse_id_pv();
