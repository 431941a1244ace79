// QuibOS plugin script library. Served to every plugin page as quibos-sdk.js:
// the page's only way to the desktop is window.quibos, which posts each call
// to the plugin host in the parent window and settles it with the host's
// reply.
(function () {
  "use strict";
  if ("quibos" in window) return;

  var host = window.parent;
  var pending = new Map();
  var counter = 0;
  var tools = new Map();
  var themeListeners = [];
  var launchListeners = [];
  var storageListeners = [];
  var lastLaunch = null;
  var lastTheme = null;

  function post(message) {
    message.quibos = 1;
    host.postMessage(message, "*");
  }

  function call(method, params) {
    return new Promise(function (resolve, reject) {
      counter += 1;
      pending.set(counter, { resolve: resolve, reject: reject });
      post({ kind: "call", id: counter, method: method, params: params || {} });
    });
  }

  function deliver(listeners, value) {
    for (var i = 0; i < listeners.length; i++) {
      try {
        listeners[i](value);
      } catch (error) {
        console.error(error);
      }
    }
  }

  function applyTheme(theme) {
    lastTheme = theme;
    var root = document.documentElement;
    var vars = theme && theme.vars && typeof theme.vars === "object" ? theme.vars : {};
    Object.keys(vars).forEach(function (name) {
      root.style.setProperty(name, String(vars[name]));
    });
    var mode = theme ? theme.mode : undefined;
    root.style.colorScheme = mode === "light" ? "light" : "dark";
    root.setAttribute("data-theme", String(mode));
    deliver(themeListeners, theme);
  }

  function errorText(error) {
    if (error && typeof error === "object" && "message" in error) return String(error.message);
    return String(error);
  }

  function runTool(callId, name, input) {
    var handler = tools.get(name);
    // A call that comes while the page is still loading waits for the page's
    // own scripts, which register the handlers after this library has run.
    if (!handler && document.readyState !== "complete") {
      window.addEventListener("load", function () {
        runTool(callId, name, input);
      }, { once: true });
      return;
    }
    if (!handler) {
      post({
        kind: "toolResult",
        callId: callId,
        ok: false,
        error: "This plugin has no handler for \u201c" + name + "\u201d.",
      });
      return;
    }
    Promise.resolve()
      .then(function () {
        return handler(input === undefined || input === null ? {} : input);
      })
      .then(
        function (result) {
          post({ kind: "toolResult", callId: callId, ok: true, result: result === undefined ? null : result });
        },
        function (error) {
          post({ kind: "toolResult", callId: callId, ok: false, error: errorText(error) });
        },
      );
  }

  window.addEventListener("message", function (event) {
    if (event.source !== host) return;
    var data = event.data;
    if (!data || typeof data !== "object" || data.quibos !== 1) return;
    switch (data.kind) {
      case "reply": {
        var waiting = pending.get(data.id);
        if (!waiting) return;
        pending.delete(data.id);
        if (data.ok === true) waiting.resolve(data.result);
        else waiting.reject(new Error(data.error ? String(data.error) : "QuibOS refused the request"));
        return;
      }
      case "theme":
        applyTheme(data.theme);
        return;
      case "launch":
        lastLaunch = data.context === undefined ? null : data.context;
        deliver(launchListeners, lastLaunch);
        return;
      case "storageChanged":
        deliver(storageListeners, data.key);
        return;
      case "tool":
        runTool(data.callId, data.name, data.input);
        return;
      default:
        return;
    }
  });

  var quibos = Object.freeze({
    version: 1,
    storage: Object.freeze({
      get: function (key) {
        return call("storage.get", { key: key });
      },
      set: function (key, value) {
        return call("storage.set", { key: key, value: value });
      },
      delete: function (key) {
        return call("storage.delete", { key: key });
      },
      keys: function () {
        return call("storage.keys", {});
      },
      onChange: function (listener) {
        storageListeners.push(listener);
      },
    }),
    notify: function (title, body) {
      return call("notify", { title: String(title), body: body === undefined ? "" : String(body) });
    },
    files: Object.freeze({
      read: function (token) {
        return call("files.read", { token: token });
      },
    }),
    folder: Object.freeze({
      list: function () {
        return call("folder.list", {});
      },
      read: function (name) {
        return call("folder.read", { name: name });
      },
      write: function (name, content) {
        return call("folder.write", { name: name, content: String(content) });
      },
      delete: function (name) {
        return call("folder.delete", { name: name });
      },
    }),
    claude: Object.freeze({
      ask: function (prompt, options) {
        var o = options || {};
        return call("claude.ask", {
          prompt: String(prompt),
          system: o.system || "",
          maxTokens: o.maxTokens || 1024,
        });
      },
    }),
    system: Object.freeze({
      info: function () {
        return call("system.info", {});
      },
    }),
    tools: Object.freeze({
      handle: function (name, handler) {
        tools.set(name, handler);
      },
    }),
    ui: Object.freeze({
      openPanel: function (panel, context) {
        return call("ui.openPanel", { panel: panel, context: context === undefined ? null : context });
      },
      close: function () {
        return call("ui.close", {});
      },
      setTitle: function (title) {
        return call("ui.setTitle", { title: String(title) });
      },
      theme: function () {
        return lastTheme;
      },
      onTheme: function (listener) {
        themeListeners.push(listener);
        if (lastTheme !== null) deliver([listener], lastTheme);
      },
    }),
    launch: function () {
      return lastLaunch;
    },
    onLaunch: function (listener) {
      launchListeners.push(listener);
      if (lastLaunch !== null) deliver([listener], lastLaunch);
    },
  });

  Object.defineProperty(window, "quibos", {
    value: quibos,
    writable: false,
    enumerable: true,
    configurable: false,
  });

  post({ kind: "ready" });
})();
