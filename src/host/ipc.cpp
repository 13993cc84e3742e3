// The IPC channel: the page global `window.__TESSARYN_IPC__`, the messages pages send
// through it and the replies they receive.
#include "core/secret_compare.h"
#include "host/host_impl.h"
#include "host/plugins.h"

namespace tessaryn {

// The page script: the IPC global of our origin. It is injected at document start into
// frames of our origin only; the token proves to the native side that a message comes
// from a frame that received this script.
std::string page_script(const std::string& token, const std::string& label) {
  // Injected JS with three placeholders that are filled in below. The script returns early if the
  // global already exists or the message handler is absent. invoke sends {token, cmd, args}, with
  // {} when args is undefined. For an ArrayBuffer or typed view it sends bytes: true and no args.
  // settle rejects with the host's error string, or with 'IPC channel closed' when the reply
  // cannot be read. Example for deliver with chain [id, 'text', 'delta']: after text "Hel", a
  // compact event whose delta is "lo" gets text "Hello". Listeners run from a snapshot, and any
  // removed mid-batch are skipped. Both globals are frozen, non-writable and non-configurable.
  static const std::string_view kTemplate = R"JS((() => {
  if (Object.prototype.hasOwnProperty.call(window, '__TESSARYN_IPC__')) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.@HANDLER@;
  if (!handler) return;
  const token = @TOKEN@;
  const label = @LABEL@;
  const listeners = new Map();
  const parse = JSON.parse;
  // A reply is the text of {ok, value} or {ok: false, error}: one string crosses from the
  // host, which costs far less than a structured value of the same size.
  function settle(text) {
    let r;
    try { r = typeof text === 'string' ? parse(text) : text; } catch (e) { r = null; }
    if (r && r.ok === true) return r.value;
    throw (r && typeof r.error === 'string') ? r.error : 'IPC channel closed';
  }
  function invoke(cmd, args) {
    let message;
    try {
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        message = { token, cmd: String(cmd), bytes: true };
      } else {
        message = { token, cmd: String(cmd), args: args === undefined ? {} : args };
      }
      return handler.postMessage(message).then(settle);
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
  }
  function listen(event, handler) {
    const name = String(event);
    let set = listeners.get(name);
    if (!set) { set = new Set(); listeners.set(name, set); }
    const entry = { handler };
    set.add(entry);
    return () => { set.delete(entry); };
  }
  const allSettled = Promise.allSettled.bind(Promise);
  // Hands a batch to the listeners. When some return a promise, the batch counts as
  // consumed (the host's acknowledgement) once all of those have settled.
  function deliver(batch) {
    const events = parse(batch);
    let pending = null;
    // A growing text (an agent's answer so far) crosses once per batch: an event marked
    // compact gets it back from the one before it in its chain, plus its own delta.
    let texts = null;
    for (const e of events) {
      const chain = e.chain;
      if (chain) {
        texts = texts || new Map();
        const [id, key, delta] = chain;
        if (e.compact) {
          const before = texts.get(id);
          if (typeof before === 'string') e.payload[key] = before + e.payload[delta];
        }
        texts.set(id, e.payload[key]);
      }
      const set = listeners.get(e.event);
      if (!set) continue;
      for (const entry of Array.from(set)) {
        if (!set.has(entry)) continue;
        try {
          const r = entry.handler({ event: e.event, payload: e.payload });
          if (r !== null && (typeof r === 'object' || typeof r === 'function') && typeof r.then === 'function') {
            (pending || (pending = [])).push(r);
          }
        } catch (err) { console.error(err); }
      }
    }
    if (pending) return allSettled(pending).then(() => undefined);
    return undefined;
  }
  Object.defineProperty(window, '__TESSARYN_IPC__', {
    value: Object.freeze({ invoke, listen, label }), writable: false, configurable: false, enumerable: false
  });
  Object.defineProperty(window, '__TESSARYN_DELIVER__', {
    value: deliver, writable: false, configurable: false, enumerable: false
  });
})();)JS";
  // Each placeholder occurs once in the template, and find only replaces that first occurrence.
  // Token and label pass through dump_json, so they become quoted, escaped JS string literals. The
  // handler name is inserted raw as an identifier.
  std::string out(kTemplate);
  auto put = [&out](std::string_view key, const std::string& value) {
    out.replace(out.find(key), key.size(), value);
  };
  put("@HANDLER@", kMessageHandler);
  put("@TOKEN@", dump_json(token));
  put("@LABEL@", dump_json(label));
  return out;
}

ReplyBox::~ReplyBox() {
  // The destructor runs on whichever thread drops the last reference, often the thread that
  // answered. It therefore copies the fields out and does the release on the main thread. If
  // nothing was sent, the page gets an error envelope, which settle turns into a rejection.
  auto* r = reply;
  auto* c = context;
  const bool answered = sent;
  invoke_on_main([r, c, answered] {
    // A call that lost its answer rejects rather than leaving the page waiting.
    if (!answered) {
      GRef<JSCValue> v(jsc_value_new_string(c, R"({"ok":false,"error":"IPC call was dropped"})"));
      if (v) webkit_script_message_reply_return_value(r, v.get());
    }
    webkit_script_message_reply_unref(r);
    g_object_unref(c);
  });
}

// The reply goes as the JSON text itself (valid UTF-8 without NUL: dump_json replaces bad
// bytes and escapes control characters); the page's script parses it.
void ReplyBox::send(const std::string& json_text) {
  // The flag makes send a no-op after the first answer, and the destructor reads it to decide
  // whether to answer for the call.
  if (sent) return;
  sent = true;
  GRef<JSCValue> value(jsc_value_new_string(context, json_text.c_str()));
  if (value) {
    webkit_script_message_reply_return_value(reply, value.get());
  } else {
    // Without a string value, the page's postMessage promise rejects directly and settle never
    // runs.
    webkit_script_message_reply_return_error_message(reply, "IPC reply could not be built");
  }
}

// For example, a value 3 becomes {"ok":true,"value":3}, and a failure "x" becomes
// {"ok":false,"error":"x"}.
std::string reply_text(const Result<Json>& result) {
  Json envelope = Json::object();
  if (result) {
    envelope["ok"] = true;
    envelope["value"] = *result;
  } else {
    envelope["ok"] = false;
    envelope["error"] = result.error();
  }
  return dump_json(envelope);
}

std::string reply_text(const Result<JsonText>& result) {
  // The failure path reuses the Json overload, so errors have one envelope shape whichever
  // overload built them.
  if (!result) return reply_text(Result<Json>(fail(result.error())));
  // The text is spliced in without being parsed. For example, "[1,2]" yields
  // {"ok":true,"value":[1,2]}; the +1 reserves room for the closing brace.
  static constexpr std::string_view kOpen = R"({"ok":true,"value":)";
  std::string out;
  out.reserve(kOpen.size() + result->text.size() + 1);
  out.append(kOpen).append(result->text).append("}");
  return out;
}

// ---- messages from pages ----

gboolean Host::Impl::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                       WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<HostWindow*>(data);
  // data is the HostWindow this handler was connected for. Returning TRUE tells WebKit the reply
  // object will be answered, here possibly later.
  w->impl->handle_message(w, value, reply);
  return TRUE;
}

void Host::Impl::handle_message(HostWindow* w, JSCValue* value, WebKitScriptMessageReply* reply) {
  // The box is made first so that every return path answers the page: either by send or by the
  // destructor's dropped-call reply.
  auto box = std::make_shared<ReplyBox>(reply, jsc_value_get_context(value));
  char* raw = jsc_value_to_json(value, 0);
  // When no JSON text comes back, "null" is parsed instead, which is not an object and so is
  // refused below.
  Result<Json> message = parse_json(raw ? raw : "null");
  g_free(raw);
  // Only a too-deep message gets its own error. Other parse failures fall through to the refusal
  // with an empty command.
  if (!message && message.error() == kJsonTooDeep) {
    box->send(reply_text(Result<Json>(fail("Invalid IPC message: " + message.error()))));
    return;
  }
  std::string cmd;
  if (message && message->is_object()) cmd = string_member(*message, "cmd").value_or("");

  // Only a page of our origin that received the page script may call.
  const char* view_uri = webkit_web_view_get_uri(w->view);
  // The sender must be the view's current page on one of our origins and must carry the token
  // compared by same_secret. Otherwise, or with no cmd, the refusal names whatever cmd was read,
  // possibly empty.
  const bool from_us = message && message->is_object() && view_uri &&
                       uri_has_any_origin(view_uri, own_origins) &&
                       same_secret(string_member(*message, "token").value_or(""), token);
  if (!from_us || cmd.empty()) {
    box->send(reply_text(Result<Json>(fail("Command " + cmd + " not allowed from this page"))));
    return;
  }

  // A bytes message leaves args empty, and a message without args gets an empty object.
  std::optional<Json> args;
  if (!message->contains("bytes")) {
    const Json* a = member(*message, "args");
    args = a ? *a : Json::object();
  }

  if (is_host_command(cmd)) {
    // Host commands are answered by run_host_command, whose reply sends the envelope straight into
    // the box.
    run_host_command(*this, *w, cmd, args,
                     [box](const Result<Json>& result) { box->send(reply_text(result)); });
    return;
  }

  // Results arrive as JSON text, made on the answering thread (a worker for most rows).
  dispatcher.dispatch_text(Invocation{cmd, std::move(args), w->label},
                           [this, box](Result<JsonText> result) {
                             // The envelope is built on the answering thread. Only send must run
                             // on the main thread, so a reply from a worker is handed over with
                             // the box.
                             std::string text = reply_text(result);
                             if (on_main()) {
                               box->send(text);
                               return;
                             }
                             invoke_on_main([box, text = std::move(text)] { box->send(text); });
                           });
}

}  // namespace tessaryn
