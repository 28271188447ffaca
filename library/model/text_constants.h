#pragma once
#include <string>

// Library text constants. Constructed when the module is loaded, read-only afterwards (any thread).
extern const std::string DEFAULT_DEVICE_ATTRIBUTE_DELIMINATOR;   // ":"
extern const std::string SYNCHRONOUS_GROUP_NAME_IN_BSDATAHOLDER; // "gBS2CA"
extern const std::string INVALID_ENUM_RETURN_STRING;             // "invalid_enum_value"
// The facility's pulse-id channel. A site setting: the environment variable ZIRV_PULSE_ID_PV
// overrides the default.
extern const std::string XQ_PULSE_ID_PV;
