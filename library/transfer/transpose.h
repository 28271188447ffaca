// Transpose<T>: conversion between a client element type T and a channel's DBR buffers.
//
// Read side (get): copies the reply held in the channel record's data buffer into the caller's
// array of T, converting each element, and hands back the reply's alarm status, severity and
// time stamp. Write side (put, putString): fills the channel record's put buffer, in the channel's
// native type, from the caller's array of T or of 40-byte DBR strings.
//
// Threads: any caller thread; one converter object serves one call at a time (its members are
// per-call scratch). Nothing here blocks on the network. The read side holds zirvMutex while it
// looks the record up and copies the reply out, so a monitor event cannot rewrite the buffer under
// it; the write side fills the put buffer, which only the caller's thread touches, without it.
//
// Bounds: every copy is clamped to what the reply or put buffer holds (the record's request
// metadata counts) and, on the read side, to `room`, the number of elements the caller's array
// holds (default: as many as the request asks for). Elements the read asks for past what the
// reply holds (a server may answer with fewer, such as the current length of a variable array)
// are written as zero (empty texts), up to `room`; so a zero-element reply gives zeros. A cache
// read takes the cache window, which the channel layer keeps within what the request of the
// reply held asked for. Every
// text written into a 40-byte cell holds at most 39 characters and its terminating zero.
#pragma once

#include <climits>

#include <cadef.h>
#include <db_access.h>
#include <epicsTime.h>

#include "channel/batch.h"
#include "channel/handle_helper.h"
#include "model/name_tables.h"
#include "model/status_table.h"

// The element types the converters serve, with their own DBR type.
template <class T> struct ClientType;
template <> struct ClientType<short>          { static constexpr chtype dbr = DBR_SHORT; };
template <> struct ClientType<float>          { static constexpr chtype dbr = DBR_FLOAT; };
template <> struct ClientType<unsigned short> { static constexpr chtype dbr = DBR_ENUM; };
template <> struct ClientType<unsigned char>  { static constexpr chtype dbr = DBR_CHAR; };
template <> struct ClientType<int>            { static constexpr chtype dbr = DBR_LONG; };
template <> struct ClientType<double>         { static constexpr chtype dbr = DBR_DOUBLE; };
template <> struct ClientType<char[40]>       { static constexpr chtype dbr = DBR_STRING; };

template <class T>
class Transpose {
public:
    Transpose() = default;
    ~Transpose() = default;

    // Full read. Results: 1, 1017 (unknown handle), 705 (the record holds no reply yet), 1023
    // (client type outside 0..6, or a data buffer that is not a plain, status or time record). A fresh read (isCacheRequest false)
    // records the alarms and time stamp as the channel's latest through HandleHelper::setSTS.
    // `fresh`: the reply of this very request (see channel/batch.h), copied instead of the
    // record's data buffer, which another request's reply may have replaced meanwhile.
    int get(unsigned int _handle, T* val, short& alarmStatus, short& alarmSeverity, epicsTimeStamp& ts,
            bool isCacheRequest, unsigned int room = UINT_MAX, const channel::ReplyView* fresh = nullptr);
    int get(unsigned int _handle, T* val, short& alarmStatus, short& alarmSeverity, bool isCacheRequest,
            unsigned int room = UINT_MAX);
    int get(unsigned int _handle, T* val, bool isCacheRequest, unsigned int room = UINT_MAX);

    // Write: val holds the channel's primitive element count of T (dbrType == T's DBR type) or of
    // 40-byte strings (dbrType == DBR_STRING). Results: 1, 1017, 1023, 1032, 1005; on anything but 1
    // the caller must not send the buffer.
    // `cells`: the request's own put cells (channel/batch.h); null: the record's put buffer.
    int put(unsigned int handle, const T* val, chtype dbrType, const channel::PutCells* cells = nullptr);
    int putString(unsigned int handle, const char (*val)[40], const channel::PutCells* cells = nullptr);

    HandleHelper handleHelper;
    T* val = nullptr;
    int status = 1;
    ZIRVStatus zirvStatus;
    ZIRVDataTypeCode zirvDataTypeCode;
    db_access_val* PVDataL = nullptr;
    unsigned int nelem = 0;
    unsigned int offset = 0;
    chtype dbrTypeRequest_DataBuffer = -1;
    chtype dbrTypeRequest_CtrlBuffer = -1;
    chtype _dataTypeClient = -1;
    char stig[16][26] = {};
    unsigned int given = 0;  // elements the last read wrote into the caller's array: nelem copied, then zeros
};

// The string converter: client elements are 40-byte DBR strings.
template <>
class Transpose<char[40]> {
public:
    Transpose() = default;
    ~Transpose() = default;

    int get(unsigned int _handle, char (*val)[40], short& alarmStatus, short& alarmSeverity, epicsTimeStamp& ts,
            bool isCacheRequest, unsigned int room = UINT_MAX, const channel::ReplyView* fresh = nullptr);
    int get(unsigned int _handle, char (*val)[40], short& alarmStatus, short& alarmSeverity, bool isCacheRequest,
            unsigned int room = UINT_MAX);
    int get(unsigned int _handle, char (*val)[40], bool isCacheRequest, unsigned int room = UINT_MAX);

    int putString(unsigned int handle, const char (*val)[40], const channel::PutCells* cells = nullptr);

    int status = 1;
    ZIRVStatus zirvStatus;
    db_access_val* PVDataL = nullptr;
    unsigned int nelem = 0;
    unsigned int offset = 0;
    chtype dbrTypeRequest_DataBuffer = -1;
    chtype dbrTypeRequest_CtrlBuffer = -1;
    chtype _dataTypeClient = -1;
    char stig[16][26] = {};
    unsigned int given = 0;  // as Transpose<T>::given

private:
    HandleHelper handleHelper;   // records the alarms of a fresh read (not part of the public layout)
};

extern template class Transpose<short>;
extern template class Transpose<float>;
extern template class Transpose<unsigned short>;
extern template class Transpose<unsigned char>;
extern template class Transpose<int>;
extern template class Transpose<double>;
