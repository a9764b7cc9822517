// RequestContext: who calls a file-system operation and where its change events go.
#pragma once

#include <memory>
#include <string>

namespace zelkon::engine {

// The engine's change-event broadcaster; defined with the change events.
class EngineEventBroadcaster;

struct RequestContext {
  std::string user;
  // Absent in the system context: events built under it are dropped.
  std::shared_ptr<EngineEventBroadcaster> event_sink;

  // The only context the client creates: user "system", no event sink.
  static RequestContext system();
};

}  // namespace zelkon::engine
