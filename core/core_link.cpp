/*
 * Builds the link with a callback that asks core for the user name whenever it is called.
 */
#include "core/core_link.h"

#include "core/halvo_core.h"
#include "core/HalvoCoreLink.h"

std::shared_ptr<DispatchCoreLink> MakeDispatchCoreLink(HalvoCore* core)
{
    return std::make_shared<HalvoCoreLink>(core, [core] { return core->GetCurrentUserName(); });
}
