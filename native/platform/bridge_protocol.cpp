/*
 * Checks and unpacks the messages a page sends to the host, and builds the page script that sends
 * them. parse_bridge_message checks size, JSON shape, the key and the command name in that order,
 * so the first failing check picks the refusal text. parse_bridge_args handles browser mode, where
 * only the body is checked. bridge_script puts the key into the page both raw and as
 * key_header_value's hex, and the script uses each form on a different path.
 */
#include "platform/bridge_protocol.h"

#include "platform/json_text.h"

namespace velmora::platform {

bool keys_equal(std::string_view a, std::string_view b) {
  // Starting at 1 when the lengths differ makes "ab" and "abc" unequal even though every compared
  // byte matches. Example: "abc" vs "abd" leaves diff at 'c'^'d', which is nonzero, so the result
  // is false.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  // Every byte of the shorter text is always XORed, with no early exit, so the loop runs just as
  // long wherever the first difference falls.
  for (std::size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string key_header_value(std::string_view key) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  // Each byte becomes two lowercase hex digits, high nibble first, so byte 0x4F gives "4f" and the
  // output is twice the key's length.
  for (unsigned char c : key) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::variant<nlohmann::json, std::string> parse_bridge_args(std::string_view body) {
  if (body.size() > kMaxMessageBytes) return std::string("Message refused: it is larger than the shell accepts");
  // An empty body means no arguments and becomes an empty object. Any other valid JSON value is
  // returned as it is.
  if (body.empty()) return nlohmann::json::object();
  nlohmann::json args;
  if (!parse_json(body, args)) return std::string("Message refused: the arguments are not valid JSON");
  return args;
}

std::variant<BridgeMessage, std::string> parse_bridge_message(std::string_view text, std::string_view key) {
  if (text.size() > kMaxMessageBytes) return std::string("Message refused: it is larger than the shell accepts");
  nlohmann::json msg;
  if (!parse_json(text, msg) || !msg.is_object()) return std::string("Message refused: it is not a JSON object");
  auto k = msg.find("key");
  // The key is checked before the command name, so a message with a wrong key gets the key refusal
  // even if it also has no command.
  if (k == msg.end() || !k->is_string() || !keys_equal(k->get_ref<const std::string&>(), key)) {
    return std::string("Message refused: the bridge key is missing or wrong");
  }
  auto cmd = msg.find("cmd");
  if (cmd == msg.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty()) {
    return std::string("Message refused: the command name is missing");
  }
  BridgeMessage out;
  out.command = cmd->get<std::string>();
  auto args = msg.find("args");
  // A missing args becomes an empty object. A present one is moved out without any type check.
  out.args = args == msg.end() ? nlohmann::json::object() : std::move(*args);
  return out;
}

std::string bridge_script(std::string_view key, std::string_view handler_name) {
  // The key is held in a closure; the page gets a frozen object with invoke and listen.
  std::string key_json = nlohmann::json(std::string(key)).dump();
  // dump() turns each value into a quoted, escaped JSON string literal, which is also a valid
  // JavaScript string literal, so the values can be pasted straight into the script.
  std::string handler_json = nlohmann::json(std::string(handler_name)).dump();
  std::string header_json = nlohmann::json(key_header_value(key)).dump();
  // The script does nothing in a sub-frame or when __velmora already exists, so the bridge is
  // defined at most once per top-level page.
  return R"JS((() => {
  if (window.top !== window || window.__velmora) return;
  const key = )JS" + key_json + R"JS(;
  const keyHeader = )JS" + header_json + R"JS(;
  const handler = window.webkit.messageHandlers[)JS" + handler_json + R"JS(];
  const listeners = new Map();
  const bridge = Object.freeze({
    invoke(cmd, args) {
      return handler.postMessage(JSON.stringify({ key, cmd, args: args ?? {} }))
        .then((text) => JSON.parse(text));
    },
    // Bytes as they are, both ways: the body fills the argument `bytesKey`, and a
    // binary result comes back as a Uint8Array.
    async invokeBytes(cmd, args, bytesKey, bytes) {
      const headers = { "X-Velmora-Key": keyHeader, "X-Velmora-Args": encodeURIComponent(JSON.stringify(args ?? {})) };
      if (bytesKey) headers["X-Velmora-Bytes"] = bytesKey;
      const r = await fetch("/ipc/" + encodeURIComponent(cmd), {
        method: "POST", headers, body: bytes ?? new Uint8Array(0), cache: "no-store", credentials: "omit",
      });
      if (!r.ok) throw new Error(await r.text());
      if ((r.headers.get("Content-Type") || "").startsWith("application/octet-stream")) {
        return new Uint8Array(await r.arrayBuffer());
      }
      const envelope = await r.json();
      if (!envelope.ok) throw new Error(envelope.error);
      return envelope.value ?? null;
    },
    listen(event, fn) {
      let set = listeners.get(event);
      if (!set) { set = new Set(); listeners.set(event, set); }
      const entry = { fn };
      set.add(entry);
      return Promise.resolve(() => { set.delete(entry); });
    },
  });
  Object.defineProperty(window, "__velmora", { value: bridge, writable: false, configurable: false });
  Object.defineProperty(window, "__velmoraEmit", {
    value: (event, payload) => {
      const set = listeners.get(event);
      if (!set) return;
      for (const entry of [...set]) {
        try { entry.fn(payload); } catch (e) { console.error(e); }
      }
    },
    writable: false, configurable: false,
  });
})();
)JS";
}

}  // namespace velmora::platform
