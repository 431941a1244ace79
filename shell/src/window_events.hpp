// Window events as the commands and background threads send them: a named
// event with a JSON payload to every open window. The web-view layer
// implements it over its own event service; tests record what is sent.
#pragma once

#include <string>

namespace quibos {

class WindowEvents {
 public:
  virtual ~WindowEvents() = default;
  // Sends the event to every window; callable from any thread. A window that
  // cannot take it drops it.
  virtual void emit_all(std::string event, std::string json) = 0;
};

}  // namespace quibos
