// What a failed start is about, read from the application's failure text, so
// that the page can say what to do next. The text itself is shown unchanged.
//
//   "session": no launcher session for this user (none, signed out, another
//              account): the runtime only runs for a user signed in through
//              the launcher.
//   "backend": the back end did not answer, refused the token or did not
//              send a runtime manifest.
//   "runtime": the runtime did not become ready in time or ended before it
//              was ready; its logs tell why.
//   "other":   anything else.

const SESSION = "OpenClaw session identity changed";
const BACKEND = ["openclaw runtime install failed: manifest GET", "openclaw runtime install failed: parse manifest"];
const RUNTIME = [
  "openclaw failed health check: ",
  "openclaw runtime token mismatch / health probe failed: ",
  "openclaw exited before becoming ready",
  "openclaw 进程立即退出",
  "openclaw spawn 超时(",
  "openclaw runtime not available — ",
];

export function failureKind(text) {
  const failure = String(text ?? "");
  // A session that changed during the start ends the readiness wait too:
  // the session is the cause then.
  if (failure.includes(SESSION)) return "session";
  if (BACKEND.some((start) => failure.startsWith(start))) return "backend";
  if (RUNTIME.some((part) => failure.includes(part))) return "runtime";
  return "other";
}
