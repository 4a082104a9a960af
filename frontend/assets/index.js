// The application's page: start the local agent runtime, follow its download
// and start, show its status and gateway, and collect the launcher's hand-off
// tickets.

import { connected, emit, errorText, events, listen, runtime, settings } from "/assets/bridge.js";
import { defaultLocale, LOCALES, locale, onLocaleChange, setLocale, t } from "/assets/i18n.js";
import { bytes, clock, jwtClaims, relative } from "/assets/format.js";
import { abbreviate, HandoffInbox } from "/assets/handoffs.js";
import { checkHealth } from "/assets/gateway.js";
import { failureHint, failureKind, isGatewayEnd } from "/assets/failures.js";
import { shownNote } from "/assets/notes.js";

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
// The phases the page shows for a start (the list in the page), by the
// installer's report phases. Its last report ("done") means the runtime is
// installed: the page then shows it starting, until the start command answers.
const PHASE_OF_EVENT = { manifest: "manifest", downloading: "downloading", verifying: "verifying", extracting: "extracting", done: "starting" };
// The status word (and so the pill's colour) of each phase while a start runs.
const STATUS_OF_PHASE = { manifest: "downloading", downloading: "downloading", verifying: "installing", extracting: "installing", starting: "spawning" };
// The download's speed is measured over the reports of the last seconds.
const SPEED_WINDOW_MS = 8000;
const FIGURES_TICK_MS = 1000;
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
  formError: null, // { key, field }: the text and the field it is about
  refreshNote: null,
  editing: false, // the account form opened again while the runtime runs
  attempts: 0, // the starts this page asked for
  // The end of this page's last start: its number, when it ended and
  // whether it named a user key of its own. A retry that fails with the
  // same text still shows that it ran.
  lastAttempt: null,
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
  if (!form.jwt) return { key: "start.errorJwt", field: "jwt" };
  const badUrl = { key: "start.errorBaseUrl", field: "base-url" };
  try {
    const url = new URL(form.coreBaseUrl);
    if (url.protocol !== "http:" && url.protocol !== "https:") return badUrl;
  } catch {
    return badUrl;
  }
  return null;
}

function clearFormError() {
  if (!state.formError) return;
  state.formError = null;
  renderForm();
}

async function startRuntime(event) {
  event.preventDefault();
  if (state.starting) return;
  const form = readForm();
  state.formError = validate(form);
  if (state.formError) {
    // The field the error is about takes the focus, so the error is heard
    // and the field is at hand; a compact form opens first.
    state.editing = true;
    renderForm();
    $(state.formError.field).focus();
    return;
  }
  state.starting = true;
  state.started = true;
  state.editing = false;
  state.attempts += 1;
  state.lastJwtSent = form.jwt;
  state.progress = newProgress();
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
  state.lastAttempt = { n: state.attempts, at: new Date(), userKey: form.userKey !== "" };
  await refreshStatus();
  // The control that started it was hidden while the start ran (the retry
  // button goes with the failure): the focus goes to the retry, in view at
  // the top of the page, rather than to nowhere.
  const lost = !document.activeElement || document.activeElement === document.body;
  if (lost && !$("failure-card").hidden) $("failure-retry").focus();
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
  let statusChanged = false;
  try {
    const result = await checkHealth(endpoint);
    if (endpoint === state.endpoint) state.health = { ...result, at: new Date() };
    // No answer does not tell an ended gateway from one that lives and does
    // not answer; the application knows whether the gateway it started ended.
    if (state.health?.state === "unreachable") statusChanged = await rereadStatus();
  } finally {
    healthInFlight = false;
  }
  // An ended gateway keeps the gateway's card in front: the view may change.
  if (statusChanged) renderAll();
  else renderHealth();
}

// Whether the status read differs from the one shown; a start under way
// keeps its own.
async function rereadStatus() {
  if (state.starting) return false;
  try {
    const status = await runtime.status();
    if (state.starting || JSON.stringify(status) === JSON.stringify(state.status)) return false;
    state.status = status;
    return true;
  } catch (error) {
    console.warn("status not read:", errorText(error));
    return false;
  }
}

setInterval(() => {
  if (state.endpoint && !document.hidden) runHealthCheck();
}, HEALTH_INTERVAL_MS);

// ---- Events ----------------------------------------------------------------------

// A start's progress as the page shows it: the phase now, the phases seen,
// the installer's own text of its last report and the download's samples.
function newProgress() {
  return { phase: null, seen: new Set(), downloaded: 0, total: 0, message: null, samples: [] };
}

function onProgress(payload) {
  if (!payload || typeof payload !== "object") return;
  const phase = PHASE_OF_EVENT[String(payload.phase ?? "")];
  if (!phase) return;
  // Reports of a start this page did not ask for (another window's) still
  // show, from the first one on.
  const progress = state.progress ?? newProgress();
  state.progress = progress;
  progress.phase = phase;
  progress.seen.add(phase);
  progress.downloaded = Number(payload.downloaded) || 0;
  progress.total = Number(payload.total) || 0;
  progress.message = typeof payload.message === "string" && payload.message !== "" ? payload.message : null;
  if (phase === "downloading") {
    const now = performance.now();
    const last = progress.samples.at(-1);
    if (last && progress.downloaded < last.bytes) progress.samples = [];
    progress.samples.push({ at: now, bytes: progress.downloaded });
    while (progress.samples.length > 2 && now - progress.samples[1].at > SPEED_WINDOW_MS) progress.samples.shift();
  }
  renderProgress();
  renderStatus();
}

// Bytes per second over the recent reports, up to now: a download that
// stalls slows down on screen instead of keeping its last speed.
function downloadSpeed(progress) {
  const samples = progress.samples;
  if (samples.length < 2) return null;
  const first = samples[0];
  const last = samples.at(-1);
  const seconds = (performance.now() - first.at) / 1000;
  if (last.bytes <= first.bytes || seconds <= 0) return null;
  return (last.bytes - first.bytes) / seconds;
}

function timeLeft(seconds) {
  const s = Math.max(1, Math.ceil(seconds));
  if (s < 60) return t("progress.leftSeconds", { n: s });
  const minutes = Math.ceil(s / 60);
  if (minutes < 60) return t("progress.leftMinutes", { n: minutes });
  return t("progress.leftHours", { h: Math.floor(minutes / 60), m: minutes % 60 });
}

function downloadFigures(progress) {
  const parts = [
    progress.total > 0
      ? t("progress.ofTotal", { done: bytes(progress.downloaded), total: bytes(progress.total) })
      : t("progress.downloaded", { done: bytes(progress.downloaded) }),
  ];
  const speed = downloadSpeed(progress);
  if (speed) {
    parts.push(t("progress.speed", { speed: bytes(speed) }));
    if (progress.total > progress.downloaded) parts.push(timeLeft((progress.total - progress.downloaded) / speed));
  }
  return parts.join(" · ");
}

setInterval(() => {
  if (state.progress?.phase === "downloading" && !document.hidden) renderProgress();
}, FIGURES_TICK_MS);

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

// The main column's cards in the order of each view. The order lives in the
// document, not in styles, so that the tab order follows what is seen; the
// card that holds the focus stays put and the others move around it.
const CARD_ORDER = {
  form: ["failure-card", "start-card", "progress-card", "runtime-card", "endpoint-card"],
  starting: ["failure-card", "progress-card", "start-card", "runtime-card", "endpoint-card"],
  running: ["failure-card", "endpoint-card", "runtime-card", "start-card", "progress-card"],
};

function orderCards(name) {
  const cards = CARD_ORDER[name].map((id) => $(id));
  const column = cards[0].parentElement;
  if ([...column.children].every((card, i) => card === cards[i])) return;
  const anchor = cards.find((card) => card.contains(document.activeElement)) ?? cards[0];
  const at = cards.indexOf(anchor);
  for (const card of cards.slice(0, at)) column.insertBefore(card, anchor);
  let previous = anchor;
  for (const card of cards.slice(at + 1)) {
    previous.after(card);
    previous = card;
  }
}

// Which card leads: the form before a start, the progress during one, the
// gateway once the runtime runs.
function view() {
  if (state.starting) return "starting";
  if ((state.status?.status === "running" || gatewayEnded()) && state.endpoint) return "running";
  return "form";
}

function renderForm() {
  document.body.dataset.view = view();
  orderCards(view());
  const compact = view() === "running" && !state.editing;
  $("start-card").classList.toggle("compact", compact);
  $("start-summary-text").textContent = t("start.summary", { url: $("base-url").value.trim() });
  const title = $("start-title");
  title.textContent = t(compact ? "start.titleRunning" : "start.title");
  const error = $("form-error");
  error.hidden = !state.formError;
  error.textContent = state.formError ? t(state.formError.key) : "";
  for (const id of ["jwt", "base-url"]) {
    const field = $(id);
    const invalid = state.formError?.field === id;
    if (invalid) field.setAttribute("aria-invalid", "true");
    else field.removeAttribute("aria-invalid");
    const described = (field.getAttribute("aria-describedby") ?? "").split(/\s+/).filter((name) => name && name !== "form-error");
    if (invalid) described.push("form-error");
    field.setAttribute("aria-describedby", described.join(" "));
  }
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
  }
  bar.classList.toggle("indeterminate", percent === null);
  fill.style.width = percent === null ? "" : `${percent.toFixed(1)}%`;
  if (percent === null) bar.removeAttribute("aria-valuenow");
  else bar.setAttribute("aria-valuenow", String(Math.round(percent)));

  const figures = progress.phase === "downloading" ? downloadFigures(progress) : "";
  setText($("progress-figures"), figures);
  const phaseText = progress.phase ? t(`phase.${progress.phase}`) : t("status.spawning");
  bar.setAttribute("aria-valuetext", figures ? `${phaseText}: ${figures}` : phaseText);
  // A phase is done once a later one began; phases the installer skipped
  // (nothing to download, no checksum to verify) are not marked at all.
  for (const item of $("phases").children) {
    const phase = item.dataset.phase;
    item.classList.toggle("done", progress.seen.has(phase) && phase !== progress.phase);
    item.classList.toggle("active", phase === progress.phase);
  }
  // The page's own words for the phase; the installer's note beside them.
  setText($("progress-message"), t(progress.phase ? `progress.${progress.phase}` : "progress.preparing"));
  const detail = $("progress-detail");
  const note = shownNote(progress.message);
  detail.hidden = note === null;
  setText(detail, note ?? "");
}

// While a start runs, the pill names the phase the progress shows; a running
// runtime whose gateway stopped answering does not read as running.
function pillState() {
  const word = state.status?.status ?? "idle";
  if (state.starting && state.progress) {
    const phase = state.progress.phase;
    return phase ? { status: STATUS_OF_PHASE[phase], text: t(`phase.${phase}`) } : { status: "spawning", text: statusWord("spawning") };
  }
  if (gatewayEnded()) return { status: "failed", text: statusWord("ended") };
  if (gatewayLost()) return { status: "stalled", text: statusWord("stalled") };
  return { status: word, text: statusWord(word) };
}

// The gateway does not answer the page while the runtime reads as running.
function gatewayLost() {
  return !state.starting && state.status?.status === "running" && state.endpoint !== null && state.health?.state === "unreachable";
}

// The application saw the gateway it started end: a start for the same
// account starts it again. It alone offers "Start again".
function gatewayEnded() {
  return !state.starting && state.status?.status === "failed" && state.endpoint !== null && isGatewayEnd(state.status.last_error);
}

// A gateway this application started (its version is known) that does not
// answer still runs: a start would find it running and do nothing. Whether
// another process's gateway runs is not known here, and only a new window
// looks for it anew.
function silentGateway() {
  return gatewayLost() && typeof state.status?.version === "string" && state.status.version !== "";
}

function renderStatus() {
  const status = state.status;
  const pill = $("status-pill");
  const shown = pillState();
  pill.dataset.status = shown.status;
  setText($("status-pill-text"), shown.text);
  $("runtime-status").textContent = status ? shown.text : "—";
  const version = status?.version;
  // An attached runtime was started by another process, which alone knows
  // its version: the status gives the empty text for it.
  $("runtime-version").textContent = version === null || version === undefined ? "—" : version === "" ? t("runtime.versionAttached") : version;
  // The failure leads the page, where the window's first screen shows it;
  // a long text (a child's log tail) scrolls inside its box.
  const failed = typeof status?.last_error === "string" && status.last_error !== "" && !state.starting && !gatewayEnded();
  $("failure-card").hidden = !failed;
  setText($("runtime-error-text"), failed ? status.last_error : "");
  const kind = failed ? failureKind(status.last_error) : "other";
  const hint = $("failure-hint");
  hint.dataset.kind = kind;
  const attempt = state.lastAttempt;
  setText(hint, failed ? t(failureHint(status.last_error, { userKey: attempt?.userKey ?? false })) : "");
  // Known only for the starts of this page, not for a failure found at load.
  const when = $("failure-when");
  when.hidden = !failed || !attempt;
  setText(when, failed && attempt ? t("runtime.failedAt", { time: clock(attempt.at), n: attempt.n }) : "");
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
  const ended = gatewayEnded();
  $("gateway-lost").hidden = !gatewayLost() && !ended;
  const [title, hintKey] = ended ? ["health.endedTitle", "health.endedHint"]
    : silentGateway() ? ["health.silentTitle", "health.silentHint"]
    : ["health.lostTitle", "health.lostHint"];
  const heading = $("gateway-lost-title");
  heading.dataset.i18n = title;
  setText(heading, t(title));
  const hint = $("gateway-lost-hint");
  hint.dataset.i18n = hintKey;
  setText(hint, t(hintKey));
  const end = $("gateway-end");
  end.hidden = !ended;
  setText(end, ended ? state.status.last_error : "");
  $("gateway-restart").hidden = !ended;
  renderStatus();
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

// The page is the window's only content: Tab after the last control comes
// back to the first (and Shift+Tab the other way) instead of stopping on the
// window itself, where nothing has the focus.
function wrapTabOrder(event) {
  if (event.key !== "Tab" || event.altKey || event.ctrlKey || event.metaKey) return;
  const controls = [...document.querySelectorAll('a[href], button, input, select, textarea, [tabindex]')].filter(
    (el) => el.tabIndex >= 0 && !el.disabled && el.getClientRects().length > 0 && !el.closest("[hidden], [inert]"),
  );
  if (controls.length === 0) return;
  const first = controls[0];
  const last = controls.at(-1);
  const at = document.activeElement;
  if (!event.shiftKey && at === last) {
    event.preventDefault();
    first.focus();
  } else if (event.shiftKey && (at === first || at === document.body)) {
    event.preventDefault();
    last.focus();
  }
}

// The account form opened again while the runtime runs closes with Escape,
// as it opened: the focus goes back to the button that opened it.
function closeEditingOnEscape(event) {
  if (event.key !== "Escape" || !state.editing || view() !== "running") return;
  event.preventDefault();
  state.editing = false;
  state.formError = null;
  renderForm();
  $("start-edit").focus();
}

// ---- Start-up -------------------------------------------------------------------------

function bindControls() {
  $("start-form").addEventListener("submit", startRuntime);
  $("jwt").addEventListener("input", jwtChanged);
  $("jwt-toggle").addEventListener("click", () => {
    state.jwtVisible = !state.jwtVisible;
    renderForm();
  });
  for (const id of ["jwt", "base-url", "enterprise-id", "user-key"]) $(id).addEventListener("input", clearFormError);
  $("error-copy").addEventListener("click", () => {
    const text = state.status?.last_error;
    if (text) copyText(text, t("runtime.errorCopied"));
  });
  document.addEventListener("keydown", wrapTabOrder);
  document.addEventListener("keydown", closeEditingOnEscape);
  $("failure-retry").addEventListener("click", () => $("start-form").requestSubmit());
  $("start-edit").addEventListener("click", () => {
    state.editing = true;
    renderForm();
    $("base-url").focus();
  });
  $("status-refresh").addEventListener("click", refreshStatus);
  $("health-check").addEventListener("click", runHealthCheck);
  $("gateway-restart").addEventListener("click", () => $("start-form").requestSubmit());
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
    state.formError = { key: "start.bridgeMissing", field: null };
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
