// The page's only door to the native side: the shell injects
// window.__KORVEL__ before any script of the page runs. Everything else in the
// page goes through this module, so a change of the shell's injected API is
// met here alone.

function shell() {
  const api = window.__KORVEL__;
  return api && typeof api.invoke === "function" ? api : null;
}

export function connected() {
  return shell() !== null;
}

export function invoke(command, args = {}) {
  const api = shell();
  if (!api) return Promise.reject(new Error("bridge unavailable"));
  return api.invoke(command, args);
}

// Calls handler(payload) for each event. Resolves, once the shell has
// registered the listener, to a function that stops listening.
export async function listen(event, handler) {
  const api = shell();
  if (!api) return async () => {};
  return api.listen(event, (message) => handler(message ? message.payload : undefined));
}

// Sends an event from the page to the application's listeners.
export function emit(event, payload = null) {
  const api = shell();
  if (!api) return Promise.resolve();
  return api.emit(event, payload);
}

// A rejected call carries the native side's error text; show that text, not
// an object dump.
export function errorText(error) {
  if (typeof error === "string") return error;
  if (error && typeof error.message === "string") return error.message;
  try {
    return JSON.stringify(error);
  } catch {
    return String(error);
  }
}

// ---- The application's five commands ------------------------------------------

function withOptional(args, name, value) {
  if (value !== undefined && value !== null && value !== "") args[name] = value;
  return args;
}

export const runtime = {
  start({ jwt, coreBaseUrl, enterpriseId, userKey }) {
    const args = { jwt, coreBaseUrl };
    withOptional(args, "enterpriseId", enterpriseId);
    withOptional(args, "userKey", userKey);
    return invoke("start_openclaw_runtime", args);
  },
  status() {
    return invoke("get_openclaw_status");
  },
  endpoint() {
    return invoke("get_openclaw_endpoint");
  },
  refreshJwt({ jwt, enterpriseId, userKey }) {
    const args = { jwt };
    withOptional(args, "enterpriseId", enterpriseId);
    withOptional(args, "userKey", userKey);
    return invoke("refresh_openclaw_jwt", args);
  },
  takeHandoffs() {
    return invoke("take_pending_launcher_handoffs");
  },
};

export const events = {
  downloadProgress: "openclaw-download-progress",
  launcherHandoff: "launcher-handoff",
  // Sent by the page: each script error, and the end of its start-up with
  // the number of errors so far.
  pageError: "page-error",
  pageReady: "page-ready",
};

// ---- Remembered settings, in the key-value store plugin ----------------------------

const SETTINGS_FILE = "settings.json";
let storeId = null;

// index.html loads the store and reads the language before the modules load:
// the first load, and the first read of each of those keys, take the answer
// already on its way.
let early = window.__korvelEarlySettings?.file === SETTINGS_FILE ? window.__korvelEarlySettings : null;
const earlyReads = new Map(early ? Object.entries(early.values) : []);

async function store() {
  if (storeId === null) {
    const loading = early ? early.rid : invoke("plugin:store|load", { path: SETTINGS_FILE });
    early = null;
    storeId = loading.catch((error) => {
      storeId = null;
      throw error;
    });
  }
  return storeId;
}

export const settings = {
  async get(key) {
    let answer;
    if (earlyReads.has(key)) {
      const pending = earlyReads.get(key);
      earlyReads.delete(key);
      answer = await pending;
    } else {
      const rid = await store();
      answer = await invoke("plugin:store|get", { rid, key });
    }
    // The store answers [value, exists].
    if (Array.isArray(answer)) return answer[1] ? answer[0] : undefined;
    return answer ?? undefined;
  },
  async set(values) {
    const rid = await store();
    for (const [key, value] of Object.entries(values)) {
      if (value === undefined || value === null || value === "") {
        await invoke("plugin:store|delete", { rid, key });
      } else {
        await invoke("plugin:store|set", { rid, key, value });
      }
    }
    await invoke("plugin:store|save", { rid });
  },
};
