// The installer's note on a report of a start's progress, as the page shows
// it beside its own words for the phase. The installer writes its notes in
// Chinese, for its log as much as for the page; the page shows each note in
// the page's language: a note it knows in the locale's words (those of
// zh-CN are the installer's own), any other only on a page of the language
// it is written in, and nothing otherwise.

import { locale, t } from "/assets/i18n.js";

// The installer's notes, whole, each with the locale key that says it; a
// named group is a value of the text.
const KNOWN = [
  [/^拉取 openclaw runtime manifest$/, "note.manifest"],
  [/^manifest 不可达,回退已安装版本 (?<version>.+)\(自愈\)$/s, "note.manifestUnreachable"],
  [/^已命中本地缓存$/, "note.installed"],
  [/^已命中本地缓存\(manifest 无 sha 校验\)$/, "note.installedUnchecked"],
  [/^dev 模式:使用 (?<path>.+)\(跳过下载\)$/s, "note.developer"],
  [/^开始下载 openclaw runtime$/, "note.downloadStarts"],
  [/^续传 openclaw runtime$/, "note.downloadResumes"],
  [/^命中本地缓存，跳过下载$/, "note.downloadKept"],
  [/^下载完成$/, "note.downloaded"],
  [/^校验 sha256$/, "note.verifying"],
  [/^解压$/, "note.extracting"],
];

const HAN = /\p{Script=Han}/u;

function languageOf(text) {
  return HAN.test(text) ? "zh-CN" : "en-US";
}

// The note as this page shows it, or null.
export function shownNote(note) {
  if (typeof note !== "string" || note === "") return null;
  for (const [pattern, key] of KNOWN) {
    const match = pattern.exec(note);
    if (match) return t(key, match.groups ?? {});
  }
  return languageOf(note) === locale() ? note : null;
}
