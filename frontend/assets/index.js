// The application's page: start the local agent runtime, follow its download
// and start, show its status and gateway, and collect the launcher's hand-off
// tickets.

import { connected, emit, errorText, events, listen, runtime, settings } from "/assets/bridge.js";
import { defaultLocale, LOCALES, locale, onLocaleChange, setLocale, t } from "/assets/i18n.js";
import { bytes, clock, jwtClaims, relative } from "/assets/format.js";
import { abbreviate, HandoffInbox } from "/assets/handoffs.js";
import { checkHealth } from "/assets/gateway.js";

// Script errors are kept for the inspector and reported to the application,
// which may log them; nothing in the page depends on the report arriving.
const pageErrors = (window.__korvelPageErrors = window.__korvelPageErrors || []);

function reportError(text) {
  pageErrors.push(text);
  emit(events.pageError, text).catch(() => {});
}

window.addEventListener("error", (event) => reportError(`${event.message} (${event.filename}:${event.lineno})`));
window.addEventListener("unhandledrejection", (event) => reportError(`unhandled rejection: ${errorText(event.reason)}`));

const $ = (id) => document.getElementById(id);

// Live regions announce every change of their text, so a text that stays the
// same is left alone.
function setText(element, text) {
  if (element.textContent !== text) element.textContent = text;
}
const STARTING = new Set(["downloading", "installing", "spawning"]);
const PHASES = ["manifest", "downloading", "verifying", "extracting", "done"];
const HEALTH_INTERVAL_MS = 5000;
const STATUS_POLL_MS = 1000;
const REFRESH_DELAY_MS = 800;

const state = {
  status: null, // the last answer of get_openclaw_status
  endpoint: null,
  starting: false,
  started: false, // a start was asked for by this page
  lastJwtSent: null,
  progress: null,
  health: null,
  tokenVisible: false,
  jwtVisible: false,
  formError: null,
  refreshNote: null,
  editing: false, // the account form opened again while the runtime runs
};

const handoffs = new HandoffInbox((entry) => renderHandoff(entry));

// ---- Start form -------------------------------------------------------------------

function readForm() {
  return {
    jwt: $("jwt").value.trim(),
    coreBaseUrl: $("base-url").value.trim(),
    enterpriseId: $("enterprise-id").value.trim(),
    userKey: $("user-key").value.trim(),
  };
}

function validate(form) {
  if (!form.jwt) return "start.errorJwt";
  try {
    const url = new URL(form.coreBaseUrl);
    if (url.protocol !== "http:" && url.protocol !== "https:") return "start.errorBaseUrl";
  } catch {
    return "start.errorBaseUrl";
  }
  return null;
}

async function startRuntime(event) {
  event.preventDefault();
  if (state.starting) return;
  const form = readForm();
  state.formError = validate(form);
  if (state.formError) {
    renderForm();
    return;
  }
  state.starting = true;
  state.started = true;
  state.editing = false;
  state.lastJwtSent = form.jwt;
  state.progress = { phase: "manifest", downloaded: 0, total: 0, message: null };
  state.status = { status: "downloading", version: state.status?.version ?? null, last_error: null };
  renderAll();
  settings
    .set({ coreBaseUrl: form.coreBaseUrl, enterpriseId: form.enterpriseId })
    .catch((error) => console.warn("settings not saved:", errorText(error)));

  try {
    const word = await runtime.start(form);
    // A start for the same user was already under way: follow it.
    if (STARTING.has(word)) await waitWhileStarting();
  } catch (error) {
    // The status below carries the same text as last_error.
    console.warn("start failed:", errorText(error));
  } finally {
    state.starting = false;
    state.progress = null;
  }
  await refreshStatus();
}

async function waitWhileStarting() {
  for (;;) {
    await new Promise((resolve) => setTimeout(resolve, STATUS_POLL_MS));
    const status = await runtime.status();
    state.status = status;
    renderStatus();
    if (!STARTING.has(status.status)) return;
  }
}

let refreshTimer = null;

function jwtChanged() {
  renderIdentity();
  if (!state.started) return;
  clearTimeout(refreshTimer);
  refreshTimer = setTimeout(refreshJwt, REFRESH_DELAY_MS);
}

async function refreshJwt() {
  const form = readForm();
  if (!form.jwt || form.jwt === state.lastJwtSent) return;
  try {
    await runtime.refreshJwt(form);
    state.lastJwtSent = form.jwt;
    state.refreshNote = { ok: true, text: t("start.refreshed") };
  } catch (error) {
    state.refreshNote = { ok: false, text: t("start.refreshFailed", { error: errorText(error) }) };
  }
  renderForm();
}

async function loadRememberedSettings() {
  try {
    const [baseUrl, enterpriseId] = await Promise.all([settings.get("coreBaseUrl"), settings.get("enterpriseId")]);
    if (typeof baseUrl === "string" && !$("base-url").value) $("base-url").value = baseUrl;
    if (typeof enterpriseId === "string" && !$("enterprise-id").value) $("enterprise-id").value = enterpriseId;
  } catch (error) {
    console.warn("settings not read:", errorText(error));
  }
}

// ---- Runtime status and gateway ---------------------------------------------------------

async function refreshStatus() {
  try {
    state.status = await runtime.status();
    const endpoint = await runtime.endpoint();
    const changed = JSON.stringify(endpoint) !== JSON.stringify(state.endpoint);
    state.endpoint = endpoint ?? null;
    if (changed) state.health = null;
  } catch (error) {
    console.warn("status not read:", errorText(error));
  }
  if (state.status?.status === "running" && !state.starting) state.progress = null;
  renderAll();
  if (state.endpoint && !state.health) runHealthCheck();
}

let healthInFlight = false;

async function runHealthCheck() {
  const endpoint = state.endpoint;
  if (!endpoint || healthInFlight) return;
  healthInFlight = true;
  if (!state.health) {
    state.health = { state: "checking" };
    renderHealth();
  }
  try {
    const result = await checkHealth(endpoint);
    if (endpoint === state.endpoint) state.health = { ...result, at: new Date() };
  } finally {
    healthInFlight = false;
  }
  renderHealth();
}

setInterval(() => {
  if (state.endpoint && !document.hidden) runHealthCheck();
}, HEALTH_INTERVAL_MS);

// ---- Events ----------------------------------------------------------------------

function onProgress(payload) {
  if (!payload || typeof payload !== "object") return;
  state.progress = {
    phase: String(payload.phase ?? ""),
    downloaded: Number(payload.downloaded) || 0,
    total: Number(payload.total) || 0,
    message: typeof payload.message === "string" ? payload.message : null,
  };
  renderProgress();
}

let drainQueued = false;

// An announced ticket also waits in the native queue; take it so that the
// queue does not grow while the page is open.
function onHandoff(payload) {
  handoffs.receive([payload], "live");
  if (drainQueued) return;
  drainQueued = true;
  queueMicrotask(async () => {
    drainQueued = false;
    try {
      handoffs.receive(await runtime.takeHandoffs(), "live");
    } catch (error) {
      console.warn("hand-offs not taken:", errorText(error));
    }
  });
}

// ---- Rendering ---------------------------------------------------------------------

function statusWord(status) {
  return status ? t(`status.${status}`) : t("status.unknown");
}

function renderAll() {
  renderForm();
  renderIdentity();
  renderProgress();
  renderStatus();
  renderEndpoint();
  renderHealth();
  renderHandoffTimes();
  renderLocaleSwitch();
}

// Which card leads: the form before a start, the progress during one, the
// gateway once the runtime runs.
function view() {
  if (state.starting) return "starting";
  if (state.status?.status === "running" && state.endpoint) return "running";
  return "form";
}

function renderForm() {
  document.body.dataset.view = view();
  const compact = view() === "running" && !state.editing;
  $("start-card").classList.toggle("compact", compact);
  $("start-summary-text").textContent = t("start.summary", { url: $("base-url").value.trim() });
  const title = $("start-title");
  title.textContent = t(compact ? "start.titleRunning" : "start.title");
  const error = $("form-error");
  error.hidden = !state.formError;
  error.textContent = state.formError ? t(state.formError) : "";
  const running = state.status?.status === "running" && !state.starting;
  const button = $("start-button");
  button.disabled = state.starting || !connected();
  button.classList.toggle("busy", state.starting);
  $("start-button-text").textContent = t(state.starting ? "start.buttonBusy" : running ? "start.buttonRunning" : "start.button");
  $("jwt").type = state.jwtVisible ? "text" : "password";
  const toggle = $("jwt-toggle");
  toggle.textContent = t(state.jwtVisible ? "common.hide" : "common.show");
  toggle.setAttribute("aria-label", t(state.jwtVisible ? "start.hideJwt" : "start.showJwt"));
  const note = $("jwt-refresh-note");
  note.hidden = !state.refreshNote;
  setText(note, state.refreshNote?.text ?? "");
  note.classList.toggle("error", state.refreshNote ? !state.refreshNote.ok : false);
}

function renderIdentity() {
  const hint = $("jwt-hint");
  const claims = jwtClaims($("jwt").value);
  if (!claims || typeof claims.sub !== "string") {
    hint.textContent = t("start.jwtHint");
    hint.classList.remove("error");
    return;
  }
  const expires = typeof claims.exp === "number" ? new Date(claims.exp * 1000) : null;
  if (expires && expires < new Date()) {
    hint.textContent = t("start.jwtExpired", { time: relative(expires) });
    hint.classList.add("error");
    return;
  }
  hint.classList.remove("error");
  hint.textContent = expires
    ? t("start.jwtIdentityExpires", { subject: claims.sub, time: relative(expires) })
    : t("start.jwtIdentity", { subject: claims.sub });
}

function renderProgress() {
  const card = $("progress-card");
  const progress = state.progress;
  card.hidden = !progress;
  if (!progress) return;
  const fill = $("progress-fill");
  const bar = $("progress-bar");
  let percent = null;
  if (progress.phase === "downloading" && progress.total > 0) {
    percent = Math.min(100, (progress.downloaded / progress.total) * 100);
  } else if (progress.phase === "done") {
    percent = 100;
  }
  bar.classList.toggle("indeterminate", percent === null);
  fill.style.width = percent === null ? "" : `${percent.toFixed(1)}%`;
  if (percent === null) bar.removeAttribute("aria-valuenow");
  else bar.setAttribute("aria-valuenow", String(Math.round(percent)));

  let figures = "";
  if (progress.phase === "downloading") {
    figures = progress.total > 0
      ? t("progress.ofTotal", { done: bytes(progress.downloaded), total: bytes(progress.total) })
      : t("progress.downloaded", { done: bytes(progress.downloaded) });
  }
  $("progress-figures").textContent = figures;
  const index = PHASES.indexOf(progress.phase);
  const phaseText = index >= 0 ? t(`phase.${progress.phase}`) : progress.phase;
  bar.setAttribute("aria-valuetext", figures ? `${phaseText}: ${figures}` : phaseText);
  for (const item of $("phases").children) {
    const at = PHASES.indexOf(item.dataset.phase);
    item.classList.toggle("done", index >= 0 && (at < index || progress.phase === "done"));
    item.classList.toggle("active", at === index && progress.phase !== "done");
  }
  $("progress-message").textContent = progress.message || phaseText;
}

function renderStatus() {
  const status = state.status;
  const word = status?.status ?? "idle";
  const pill = $("status-pill");
  pill.dataset.status = word;
  setText($("status-pill-text"), statusWord(word));
  $("runtime-status").textContent = status ? statusWord(status.status) : "—";
  const version = status?.version;
  // An attached runtime was started by another process, which alone knows
  // its version: the status gives the empty text for it.
  $("runtime-version").textContent = version === null || version === undefined ? "—" : version === "" ? t("runtime.versionAttached") : version;
  // The failure leads the page, where the window's first screen shows it;
  // a long text (a child's log tail) scrolls inside its box.
  const failed = typeof status?.last_error === "string" && status.last_error !== "" && !state.starting;
  $("failure-card").hidden = !failed;
  setText($("runtime-error-text"), failed ? status.last_error : "");
}

function maskedToken(token) {
  if (state.tokenVisible) return token;
  return `${"•".repeat(12)}${token.slice(-4)}`;
}

function renderEndpoint() {
  const endpoint = state.endpoint;
  $("endpoint-card").hidden = !endpoint;
  if (!endpoint) return;
  $("endpoint-base").textContent = endpoint.base_url;
  $("endpoint-ws").textContent = endpoint.ws_url;
  $("endpoint-token").textContent = maskedToken(endpoint.token ?? "");
  const toggle = $("token-toggle");
  toggle.textContent = t(state.tokenVisible ? "common.hide" : "common.show");
  toggle.setAttribute("aria-label", t(state.tokenVisible ? "endpoint.hideToken" : "endpoint.showToken"));
  $("endpoint-version").textContent = endpoint.version ? endpoint.version : t("runtime.versionAttached");
}

function renderHealth() {
  const health = state.health;
  const name = health?.state ?? "unknown";
  $("health").dataset.health = name;
  setText($("health-text"), t(`health.${name}`));
  let detail = "";
  if (health?.at) {
    const time = clock(health.at);
    detail = health.state === "reachable"
      ? t("health.detailReachable", { ms: health.ms, time })
      : t("health.detailUnreachable", { time });
  }
  $("health-detail").textContent = detail;
}

function renderHandoff({ ticket, source, at }) {
  const item = document.createElement("li");
  item.dataset.ticket = ticket;
  item.dataset.source = source;
  item.dataset.at = String(at.getTime());
  const code = document.createElement("code");
  code.textContent = abbreviate(ticket);
  code.title = ticket;
  const when = document.createElement("span");
  when.className = "muted handoff-when";
  const copy = document.createElement("button");
  copy.type = "button";
  copy.className = "ghost small";
  copy.dataset.i18n = "common.copy";
  copy.textContent = t("common.copy");
  copy.setAttribute("aria-label", t("handoff.copyTicket", { ticket: abbreviate(ticket) }));
  copy.addEventListener("click", () => copyText(ticket, t("handoff.copied")));
  item.append(code, when, copy);
  $("handoff-list").prepend(item);
  renderHandoffTimes();
}

function renderHandoffTimes() {
  const items = $("handoff-list").children;
  for (const item of items) {
    item.querySelector(".handoff-when").textContent =
      item.dataset.source === "launch" ? t("handoff.atLaunch") : clock(new Date(Number(item.dataset.at)));
    item.querySelector("button").setAttribute("aria-label", t("handoff.copyTicket", { ticket: abbreviate(item.dataset.ticket) }));
  }
  $("handoff-count").textContent = String(items.length);
  $("handoff-empty").hidden = items.length > 0;
}

function renderLocaleSwitch() {
  for (const button of $("locale-switch").querySelectorAll("button")) {
    button.setAttribute("aria-pressed", String(button.dataset.locale === locale()));
  }
}

// ---- Small helpers ------------------------------------------------------------------

let toastTimer = null;

function toast(text) {
  const element = $("toast");
  element.textContent = text;
  element.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => (element.hidden = true), 2000);
}

async function copyText(text, done) {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    const area = document.createElement("textarea");
    area.value = text;
    document.body.append(area);
    area.select();
    document.execCommand("copy");
    area.remove();
  }
  toast(done);
}

// ---- Start-up -------------------------------------------------------------------------

function bindControls() {
  $("start-form").addEventListener("submit", startRuntime);
  $("jwt").addEventListener("input", jwtChanged);
  $("jwt-toggle").addEventListener("click", () => {
    state.jwtVisible = !state.jwtVisible;
    renderForm();
  });
  for (const id of ["base-url", "enterprise-id", "user-key"]) {
    $(id).addEventListener("input", () => {
      if (state.formError) {
        state.formError = null;
        renderForm();
      }
    });
  }
  $("start-edit").addEventListener("click", () => {
    state.editing = true;
    renderForm();
    $("base-url").focus();
  });
  $("status-refresh").addEventListener("click", refreshStatus);
  $("health-check").addEventListener("click", runHealthCheck);
  $("token-toggle").addEventListener("click", () => {
    state.tokenVisible = !state.tokenVisible;
    renderEndpoint();
  });
  $("token-copy").addEventListener("click", () => state.endpoint && copyText(state.endpoint.token, t("common.copied")));
  for (const button of $("locale-switch").querySelectorAll("button")) {
    button.addEventListener("click", async () => {
      await setLocale(button.dataset.locale);
      if (connected()) settings.set({ locale: locale() }).catch((error) => console.warn(errorText(error)));
    });
  }
  onLocaleChange(renderAll);
}

async function chooseLocale() {
  let chosen = null;
  if (connected()) {
    try {
      chosen = await settings.get("locale");
    } catch (error) {
      console.warn("settings not read:", errorText(error));
    }
  }
  await setLocale(LOCALES.includes(chosen) ? chosen : defaultLocale());
}

async function main() {
  bindControls();
  await chooseLocale();
  if (!connected()) {
    state.formError = "start.bridgeMissing";
    renderAll();
    return;
  }
  // Listen before taking, so that a ticket announced in between is not lost.
  await Promise.all([listen(events.downloadProgress, onProgress), listen(events.launcherHandoff, onHandoff)]);
  try {
    handoffs.receive(await runtime.takeHandoffs(), "launch");
  } catch (error) {
    console.warn("hand-offs not taken:", errorText(error));
  }
  await Promise.all([loadRememberedSettings(), refreshStatus()]);
  renderAll();
}

main()
  .catch((error) => reportError(`start-up: ${errorText(error)}`))
  .finally(() => {
    document.documentElement.dataset.ready = "true";
    emit(events.pageReady, { errors: pageErrors.length }).catch(() => {});
  });
