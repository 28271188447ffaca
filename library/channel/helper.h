// Helper: stateless utilities of the channel layer; ExceptionsHelper: the builder of the
// text the open calls throw. Safe from any thread; nothing here touches Channel Access.
#pragma once

#include <string>

#include <cadef.h>

#include "model/name_tables.h"
#include "model/status_table.h"
#include "model/zirv_codes.h"

class Helper {
public:
    // DBR class of a DBR type: 0..6 plain, 7..13 status, 14..20 time, 21..27 graphic,
    // 28..34 control, 35 put-acknowledge (DBR_PUT), 36/37 status-acknowledge, 38 class name;
    // anything else DBR_NONE.
    // (Inline: every request and reply of a batch asks.)
    ZIRVNUM::DBR_TYPE convertToZIRVDbrTypeClass(chtype t) const
    {
        if (t >= DBR_STRING && t <= DBR_DOUBLE) return ZIRVNUM::DBR_PRIMITIVE;
        if (t >= DBR_STS_STRING && t <= DBR_STS_DOUBLE) return ZIRVNUM::DBR_STS;
        if (t >= DBR_TIME_STRING && t <= DBR_TIME_DOUBLE) return ZIRVNUM::DBR_TIME;
        if (t >= DBR_GR_STRING && t <= DBR_GR_DOUBLE) return ZIRVNUM::DBR_GR;
        if (t >= DBR_CTRL_STRING && t <= DBR_CTRL_DOUBLE) return ZIRVNUM::DBR_CTRL;
        if (t == DBR_PUT_ACKT || t == DBR_PUT_ACKS) return ZIRVNUM::DBR_PUT;
        if (t == DBR_STSACK_STRING) return ZIRVNUM::DBR_STSACK;
        if (t == DBR_CLASS_NAME) return ZIRVNUM::DBR_CLASS;
        return ZIRVNUM::DBR_NONE;
    }
    // The DBR type of value type `dataType` (0..6) in class `cls` (the classes beyond control
    // count as time); -1 for a value type outside 0..6.
    chtype convertToDbrType(chtype dataType, ZIRVNUM::DBR_TYPE cls) const
    {
        if (dataType < DBR_STRING || dataType > DBR_DOUBLE) return -1;
        switch (cls) {
        case ZIRVNUM::DBR_PRIMITIVE: return dataType;
        case ZIRVNUM::DBR_STS: return dataType + DBR_STS_STRING;
        case ZIRVNUM::DBR_GR: return dataType + DBR_GR_STRING;
        case ZIRVNUM::DBR_CTRL: return dataType + DBR_CTRL_STRING;
        default: return dataType + DBR_TIME_STRING;
        }
    }
    // `in` without leading and trailing blanks, into a terminated 40-byte cell (at most 39
    // characters kept). The DbrString form reads at most 40 bytes of `in`.
    void removeLeadingAndTrailingSpaces(const char* in, char out[MAX_STRING_SIZE]) const;
    void removeLeadingAndTrailingSpacesDbrString(const char* in, char out[MAX_STRING_SIZE]) const;
};

// Builds the comma record thrown by a failed open:
//   "ZIRVException,<pv>,<handle>,<status>,<status text>,<status explanation>,<where>"
// Fields 1 to 5 never hold a comma (any comma in them becomes ';').
class ExceptionsHelper {
public:
    ZIRVDataTypeCode zirvDataTypeCode;
    ZIRVStatus zirvStatus;

    std::string openFailureText(const std::string& pv, unsigned int handle, int status, const char* where) const;
};
