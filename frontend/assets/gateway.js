// A live check of the local gateway from the page: GET <base_url>/_health with
// the gateway token, as the runtime's own readiness check does.

const TIMEOUT_MS = 4000;

export async function checkHealth(endpoint) {
  const url = `${endpoint.base_url.replace(/\/+$/, "")}/_health`;
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), TIMEOUT_MS);
  const started = performance.now();
  try {
    const response = await fetch(url, {
      headers: { Authorization: `Bearer ${endpoint.token}` },
      cache: "no-store",
      signal: controller.signal,
    });
    const ms = Math.round(performance.now() - started);
    if (response.ok) return { state: "healthy", ms, status: response.status };
    if (response.status === 401 || response.status === 403) {
      return { state: "unauthorized", ms, status: response.status };
    }
    return { state: "unhealthy", ms, status: response.status };
  } catch {
    return { state: "unreachable" };
  } finally {
    clearTimeout(timer);
  }
}
