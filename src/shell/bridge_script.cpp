/*
 * Builds the script that gives the page its side of the bridge, and the random token that script
 * attaches to its messages. In the page, invoke() posts a command as JSON and settle() turns the
 * envelope that comes back into a value or a thrown error, unpacking it first when it is
 * compressed. listen() and unlisten() are themselves invoke() calls, backed by a local map from id
 * to callback. Events enter through __receive and reach the callbacks at once, or wait in a queue
 * while an answer is being unpacked.
 */
#include "shell/bridge_script.hpp"

#include <random>

#include <fmt/format.h>

namespace pmx::shell {

// The token is pasted unescaped into a JavaScript string literal, so it must hold no quote,
// backslash or line break; the hex digits of new_bridge_token() meet this. The same token must be
// given to the Bridge, which refuses messages carrying another one.
std::string bridge_script(std::string_view token) {
  // This is a format string: doubled braces come out as single ones, and a lone brace added to the
  // script would be read as a placeholder. In the script, listen() stores its callback before
  // asking the shell, so an event that follows closely finds it, and removes it again if the shell
  // refuses. An event arriving while older ones are still held joins the queue even when unpacking
  // is over, since running it at once would put it ahead of them.
  return fmt::format(R"JS((function () {{
  "use strict";
  if (window.top !== window || window.__PMX_BRIDGE__) return;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.{handler};
  if (!handler) return;
  var post = handler.postMessage.bind(handler);
  var token = "{token}";
  var listeners = new Map();
  var nextId = 1;
  // Large answers may come gzip-compressed and base64-coded. While one is
  // unpacked, events wait, so they still reach the page after the answers
  // sent before them; they go out in a task after the answer's own handlers.
  var packs = typeof DecompressionStream === "function" && typeof Response === "function";
  var unpacking = 0;
  var held = [];
  var release = new MessageChannel();
  release.port1.onmessage = function () {{
    if (unpacking > 0) return;
    var waiting = held;
    held = [];
    waiting.forEach(function (e) {{ run(e[0], e[1], e[2]); }});
  }};
  function bytesOf(base64) {{
    if (typeof Uint8Array.fromBase64 === "function") return Uint8Array.fromBase64(base64);
    var text = atob(base64);
    var bytes = new Uint8Array(text.length);
    for (var i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
    return bytes;
  }}
  function unpack(base64) {{
    unpacking++;
    var value;
    try {{
      value = new Response(new Response(bytesOf(base64)).body.pipeThrough(new DecompressionStream("gzip"))).json();
    }} catch (e) {{
      value = Promise.reject(e);
    }}
    function done() {{ if (--unpacking === 0) release.port2.postMessage(null); }}
    value.then(done, done);
    return value;
  }}
  function invoke(cmd, args) {{
    var message = {{ token: token, cmd: String(cmd), args: args === undefined ? {{}} : args }};
    if (packs) message.accept = "gzip";
    var sent;
    try {{
      sent = post(JSON.stringify(message));
    }} catch (e) {{
      return Promise.reject(e);
    }}
    return sent.then(settle, function (failure) {{
      // The shell answers through the reply's error message (it keeps no
      // JavaScript value for a late answer): an envelope there is the answer,
      // anything else a failure of the channel itself.
      var answer = envelopeOf(failure && failure.message);
      if (!answer) throw failure;
      return settle(answer);
    }});
  }}
  function envelopeOf(text) {{
    if (typeof text !== "string" || text.charAt(0) !== "{{") return null;
    try {{
      var answer = JSON.parse(text);
      return answer && typeof answer.ok === "boolean" ? answer : null;
    }} catch (e) {{
      return null;
    }}
  }}
  function settle(answer) {{
    if (typeof answer === "string") answer = JSON.parse(answer);
    if (answer.ok && typeof answer.packed === "string") return unpack(answer.packed);
    if (answer.ok) return answer.value;
    throw answer.error;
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
    if (unpacking > 0 || held.length > 0) held.push([event, ids, payload]);
    else run(event, ids, payload);
  }}
  // A burst of events from the shell, as JSON text: [[event, ids, payload], ...].
  function receive(events) {{
    JSON.parse(events).forEach(function (e) {{ deliver(e[0], e[1], e[2]); }});
  }}
  function run(event, ids, payload) {{
    ids.forEach(function (id) {{
      var entry = listeners.get(id);
      if (!entry || entry.event !== event) return;
      try {{ entry.callback({{ event: event, id: id, payload: payload }}); }}
      catch (e) {{ console.error(e); }}
    }});
  }}
  Object.defineProperty(window, "__PMX_BRIDGE__", {{
    value: Object.freeze({{ invoke: invoke, listen: listen, unlisten: unlisten, __deliver: deliver, __receive: receive }}),
    writable: false, configurable: false, enumerable: false
  }});
}})();)JS",
                     fmt::arg("handler", kBridgeHandler), fmt::arg("token", token));
}

std::string new_bridge_token() {
  std::random_device device;
  std::string token;
  // Each draw is padded to eight hex digits, so 0x1f adds "0000001f" and four draws make a token
  // of 32 characters. Without the padding its length would vary with the values drawn.
  for (int i = 0; i < 4; ++i) token += fmt::format("{:08x}", device());
  return token;
}

}  // namespace pmx::shell
