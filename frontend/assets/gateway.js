// Whether the local gateway answers, asked from the page.
//
// The runtime's gateway sends no CORS headers on any route, so a request from
// this page's origin that carries the gateway token (which needs a preflight)
// always fails, even against a healthy gateway. A plain GET in "no-cors" mode
// goes out without a preflight and without the token; its answer is opaque
// and tells one thing only: something answered on the gateway's port. That
// is all this check claims; nothing here (and nothing the application does
// when it starts or finds the runtime) proves the gateway token.

const TIMEOUT_MS = 4000;
// The runtime's liveness route; any answer at all counts, so a build without
// it (404) still reads as reachable.
const LIVENESS_PATH = "/healthz";

export function livenessUrl(endpoint) {
  return `${String(endpoint.base_url).replace(/\/+$/, "")}${LIVENESS_PATH}`;
}

export async function checkHealth(endpoint) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), TIMEOUT_MS);
  const started = performance.now();
  try {
    await fetch(livenessUrl(endpoint), {
      mode: "no-cors",
      credentials: "omit",
      cache: "no-store",
      signal: controller.signal,
    });
    return { state: "reachable", ms: Math.round(performance.now() - started) };
  } catch {
    return { state: "unreachable" };
  } finally {
    clearTimeout(timer);
  }
}
