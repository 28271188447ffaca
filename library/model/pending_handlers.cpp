// Stand-ins for the event handlers that the channel-access layer defines. They are weak,
// so the layer's own definitions replace them at link time; until then the tree links and
// a policy's default handler simply does nothing.
#include "model/records.h"

__attribute__((weak)) void MonitorPolicy::callbackHandlerMonitor(struct event_handler_args) {}
__attribute__((weak)) void MonitorPolicy::PyCallbackHandlerMonitor(struct event_handler_args) {}
__attribute__((weak)) void MonitorPolicy::PyCallbackHandlerMonitorData(struct event_handler_args) {}
__attribute__((weak)) void ChannelCreatePolicy::callbackHandlerCreate(struct connection_handler_args) {}
namespace CALLBACK_ZIRV {
__attribute__((weak)) void PyHandlerGet(struct event_handler_args) {}
__attribute__((weak)) void PyHandlerPut(struct event_handler_args) {}
}  // namespace CALLBACK_ZIRV
