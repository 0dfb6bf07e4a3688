// The schedulers' view of HalvoCore.
#ifndef VELBROOK_CORE_CORE_LINK_H
#define VELBROOK_CORE_CORE_LINK_H

#include <memory>

class DispatchCoreLink;
class HalvoCore;

// Forwards the retry counters, sub-folder settings, the account name and
// the speed samples to core, which must outlive the link.
std::shared_ptr<DispatchCoreLink> MakeDispatchCoreLink(HalvoCore* core);

#endif
