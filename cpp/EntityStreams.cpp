// Stream subscriptions of one entity, through its module's link.
#include "Entity.h"

namespace Ostrevan {
namespace Quillomat {

// Without a module or a link, each stream call returns aErrResource and never reaches the link.
// The option is the wildcard, so this subscribes or unsubscribes every option of this entity's
// command and index.
aErr EntityClass::setStreamEnabled(bool enable) {
  Module* owner = module();
  Link* link = owner ? owner->getLink() : nullptr;
  if (!link) return aErrResource;
  return link->enableStream(owner->getModuleAddress(), command(), Link::STREAM_WILDCARD, getIndex(),
                            enable);
}

aErr EntityClass::registerOptionCallback(uint8_t option, bool enable, Link::StreamCallback callback,
                                         void* reference) {
  Module* owner = module();
  Link* link = owner ? owner->getLink() : nullptr;
  if (!link) return aErrResource;
  // The callback is moved into the link, which keeps it with the reference.
  return link->registerStreamCallback(owner->getModuleAddress(), command(), option, getIndex(), enable,
                                      std::move(callback), reference);
}

aErr EntityClass::getStreamStatus(Link::StreamStatusEntry* entries, size_t capacity, size_t* count) {
  Module* owner = module();
  Link* link = owner ? owner->getLink() : nullptr;
  if (!link) return aErrResource;
  // Option and subindex are both wildcards, so the status lists every concrete stream of this
  // entity.
  return link->getStreamStatus(owner->getModuleAddress(), command(), Link::STREAM_WILDCARD, getIndex(),
                               Link::STREAM_WILDCARD, entries, capacity, count);
}

}  // namespace Quillomat
}  // namespace Ostrevan
