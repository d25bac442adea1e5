// The window's key table for the browser: each key the terminal has, by the
// names the server takes, with the browser's own action for it suppressed.

// [key, ctrl] -> the terminal key's name.
const KEY_NAMES = new Map([
  ["Escape", "transmit"],
  ["Enter", "return"],
  ["Backspace", "backspace"],
  ["ArrowUp", "up"],
  ["ArrowDown", "down"],
  ["ArrowLeft", "left"],
  ["ArrowRight", "right"],
  ["PageUp", "page-up"],
  ["Home", "home"],
  ["Ctrl+Home", "ctrl+home"],
  ["End", "end"],
  ["Ctrl+End", "ctrl+end"],
  ["Insert", "insert"],
  ["Ctrl+Insert", "ctrl+insert"],
  ["Delete", "delete"],
  ["Ctrl+Delete", "ctrl+delete"],
  // Keys the window passes on, with or without Ctrl, and the terminal does
  // nothing with: the page passes them on too, so the browser's action
  // (reload, find, scrolling) does not come with them.
  ...["PageDown", ...Array.from({ length: 12 }, (_, i) => "F" + (i + 1))].flatMap((key) => {
    const name = key === "PageDown" ? "page-down" : key.toLowerCase();
    return [[key, name], ["Ctrl+" + key, name]];
  }),
]);

const FUNCTION_LETTERS = "abcdefghi";  // Ctrl+A to Ctrl+I: functions 1 to 9

// The message a key event sends, or null when the terminal has no such key
// (the browser keeps its own action then).
export function messageForKey(event) {
  if (event.altKey || event.metaKey || event.isComposing) return null;
  const ctrl = event.ctrlKey;
  if (ctrl && event.key.length === 1) {
    const n = FUNCTION_LETTERS.indexOf(event.key.toLowerCase());
    return n >= 0 ? { type: "function", n: n + 1 } : null;
  }
  const name = KEY_NAMES.get(ctrl ? "Ctrl+" + event.key : event.key);
  if (name) return { type: "key", name };
  if (!ctrl && event.key.length === 1) return { type: "text", text: event.key };
  return null;
}
