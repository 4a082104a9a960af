// What a failed start is about, read from the application's failure text, so
// that the page can say what to do next. The text itself is shown unchanged.
// The texts are the runtime's own; the page's window tests make them with
// the runtime itself, so a changed text fails there instead of reading as
// "other".
//
//   "session": no launcher session for this user (none, signed out, another
//              account): the runtime only runs for a user signed in through
//              the launcher.
//   "backend": the back end did not answer, refused the token, did not send
//              a runtime manifest, or stopped sending the runtime part-way.
//   "runtime": the runtime did not become ready in time or ended before it
//              was ready; its logs tell why.
//   "other":   anything else.

const SESSION = "OpenClaw session identity changed";
const BACKEND = ["openclaw runtime install failed: manifest GET", "openclaw runtime install failed: parse manifest"];
// A read of the archive failed after the back end began sending it: what
// arrived stays on disk and the next start asks for the rest.
const DOWNLOAD_CUT = "openclaw runtime install failed: download chunk: ";
const RUNTIME = [
  "openclaw failed health check: ",
  "openclaw runtime token mismatch / health probe failed: ",
  "openclaw exited before becoming ready",
  "openclaw 进程立即退出",
  "openclaw spawn 超时(",
  "openclaw runtime not available — ",
];

// The status of a runtime whose gateway the application started and saw
// end: "failed", with this text and how it ended.
const GATEWAY_ENDED = "openclaw gateway ended (";

export function isGatewayEnd(text) {
  return String(text ?? "").startsWith(GATEWAY_ENDED);
}

export function failureKind(text) {
  const failure = String(text ?? "");
  // A session that changed during the start ends the readiness wait too:
  // the session is the cause then.
  if (failure.includes(SESSION)) return "session";
  if (BACKEND.some((start) => failure.startsWith(start)) || failure.startsWith(DOWNLOAD_CUT)) return "backend";
  if (RUNTIME.some((part) => failure.includes(part))) return "runtime";
  return "other";
}

// The page's advice for a failed start, as a key of the locale files.
// `userKey`: the start named a user key of its own, which may be the one
// that does not match the launcher's user.
export function failureHint(text, { userKey = false } = {}) {
  const kind = failureKind(text);
  if (kind === "session" && userKey) return "failure.sessionUserKey";
  if (kind === "backend" && String(text ?? "").startsWith(DOWNLOAD_CUT)) return "failure.downloadCut";
  return `failure.${kind}`;
}
