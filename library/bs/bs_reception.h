// Reception of BS and DBPM data: the operations that set a BS holder's channels up over Channel
// Access, start its stream through the dispatcher, read it pulse by pulse (stream channels from
// the stream, the others over Channel Access as one group), and the DBPM keeper's set-up and
// reads. Also the pulse-id channel's monitor and the pulse-id buffer sizes.
//
// Threads: any non-libca thread; the caller serialises use of one facade and one holder or
// keeper. Blocking: the stream start waits at most the dispatcher time-out, a read at most the
// holder's timeoutMS (the keeper: 200 ms) for the stream plus the same for the Channel Access
// part, opening at most the open policy's timeout. Run with the interpreter lock released,
// but where the caller documents otherwise.
#pragma once

#include <string>
#include <vector>

#include "bs/bs_holder.h"
#include "bs/dbpm_keeper.h"
#include "facade/zirv.h"

namespace ZIRVBS {

// Opens every channel of the holder that has no handle yet (one wait for all). 1, or the
// status of the wait; a name that cannot be opened keeps handle 0.
int initBSwithCA(ZIRV& z, BSDataHolder& bsd);
// Asks the dispatcher for a stream of the holder's channels (with their modulo and offset) and
// subscribes to it. 1; EZIRV_KTLINK_PARSEFAIL_MAINHEADER (1501) for a reply that is not JSON;
// EZIRV_KTLINK_ZMQSTREAM_NULL (1503) when there is no stream (no channels, no answer, no
// "stream" member, or the subscription failed). Marks the channels the stream serves.
int setBS(ZIRV& z, BSDataHolder& bsd);
int startStream(BSDataHolder& bsd);  // setBS without the facade (used by reconnect)
// One read: the stream channels from the newest message, the others over Channel Access.
// Sets overallStatus and returns it.
int getBS(ZIRV& z, BSDataHolder& bsd);
// Every channel over Channel Access as one group from now on (the stream is not used).
int setBS2CAGroup(ZIRV& z, BSDataHolder& bsd);
// Closes the subscription; the channels stay open.
int closeBS(ZIRV& z, BSDataHolder& bsd);

// The DBPM devices and channels (setting ZIRV_DBPM_DEVICES, "NAME=position,NAME=position",
// default none), opened over Channel Access: the four lists the keeper is built from.
int prepareDBPM(ZIRV& z, std::vector<std::string>& pv, std::vector<unsigned int>& handle,
                std::vector<std::string>& device, std::vector<float>& s);
// Reads the keeper's channels (stream part from the stream when subscribed) into its readings
// and flags. Returns the read status (1, or the first failure).
int getDBPM(ZIRV& z, DBPMKeeper& k);
// Reads the devices' offset channels (<device>:OFFS-X, <device>:OFFS-Y) into offs_x/offs_y.
int readDBPMOffsets(ZIRV& z, DBPMKeeper& k);

// The pulse-id channel (XQ_PULSE_ID_PV): a monitor started without waiting for the connection.
void monitorPulseID(ZIRV& z);
void monitorStopPulseID(ZIRV& z);
// Pulse-id buffer sizes per handle (default 10). Thread-safe.
void setMapPulseIDBufferSize(unsigned int handle, unsigned short size);
void setMapPulseIDBufferSizeAll(unsigned short size);
unsigned short getMapPulseIDBufferSize(unsigned int handle);

}  // namespace ZIRVBS
