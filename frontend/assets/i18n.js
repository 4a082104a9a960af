// Texts of the page in English and Simplified Chinese, from
// /locales/<locale>/nav.json. Elements name their text with data-i18n (text
// content), data-i18n-placeholder or data-i18n-aria-label (the accessible
// name, where the visible text alone would not say what a control does).

export const LOCALES = ["en-US", "zh-CN"];

let current = "en-US";
let texts = {};
const listeners = new Set();

export function defaultLocale() {
  const wanted = (navigator.languages && navigator.languages[0]) || navigator.language || "en-US";
  return wanted.toLowerCase().startsWith("zh") ? "zh-CN" : "en-US";
}

export function locale() {
  return current;
}

export async function setLocale(next) {
  if (!LOCALES.includes(next)) next = "en-US";
  const response = await fetch(`/locales/${next}/nav.json`);
  if (!response.ok) throw new Error(`locale ${next}: HTTP ${response.status}`);
  texts = await response.json();
  current = next;
  document.documentElement.lang = next;
  apply(document);
  for (const listener of listeners) listener(next);
}

export function onLocaleChange(listener) {
  listeners.add(listener);
}

// t("progress.ofTotal", { done: "1 MiB", total: "2 MiB" })
export function t(key, values = {}) {
  const text = Object.prototype.hasOwnProperty.call(texts, key) ? texts[key] : key;
  return text.replace(/\{(\w+)\}/g, (whole, name) => (name in values ? String(values[name]) : whole));
}

export function apply(root) {
  for (const element of root.querySelectorAll("[data-i18n]")) element.textContent = t(element.dataset.i18n);
  for (const element of root.querySelectorAll("[data-i18n-placeholder]")) {
    element.placeholder = t(element.dataset.i18nPlaceholder);
  }
  for (const element of root.querySelectorAll("[data-i18n-aria-label]")) {
    element.setAttribute("aria-label", t(element.dataset.i18nAriaLabel));
  }
}
