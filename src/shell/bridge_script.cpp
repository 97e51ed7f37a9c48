#include "shell/bridge_script.hpp"

#include <random>

#include <fmt/format.h>

namespace pmx::shell {

std::string bridge_script(std::string_view token) {
  return fmt::format(R"JS((function () {{
  "use strict";
  if (window.top !== window || window.__PMX_BRIDGE__) return;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.{handler};
  if (!handler) return;
  var post = handler.postMessage.bind(handler);
  var token = "{token}";
  var listeners = new Map();
  var nextId = 1;
  function invoke(cmd, args) {{
    return post({{ token: token, cmd: String(cmd), args: args === undefined ? {{}} : args }}).then(function (text) {{
      var answer = JSON.parse(text);
      if (answer.ok) return answer.value;
      throw answer.error;
    }});
  }}
  function listen(event, callback) {{
    var id = nextId++;
    listeners.set(id, {{ event: String(event), callback: callback }});
    return invoke("shell:event.listen", {{ event: String(event), id: id }}).then(
      function () {{ return id; }},
      function (error) {{ listeners.delete(id); throw error; }});
  }}
  function unlisten(event, id) {{
    listeners.delete(id);
    return invoke("shell:event.unlisten", {{ event: String(event), id: id }}).then(function () {{}});
  }}
  function deliver(event, ids, payload) {{
    ids.forEach(function (id) {{
      var entry = listeners.get(id);
      if (!entry || entry.event !== event) return;
      try {{ entry.callback({{ event: event, id: id, payload: payload }}); }}
      catch (e) {{ console.error(e); }}
    }});
  }}
  Object.defineProperty(window, "__PMX_BRIDGE__", {{
    value: Object.freeze({{ invoke: invoke, listen: listen, unlisten: unlisten, __deliver: deliver }}),
    writable: false, configurable: false, enumerable: false
  }});
}})();)JS",
                     fmt::arg("handler", kBridgeHandler), fmt::arg("token", token));
}

std::string new_bridge_token() {
  std::random_device device;
  std::string token;
  for (int i = 0; i < 4; ++i) token += fmt::format("{:08x}", device());
  return token;
}

}  // namespace pmx::shell
