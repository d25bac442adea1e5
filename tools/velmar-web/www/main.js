// velmar-web's page: one terminal session over a WebSocket to the server
// that served it. The screen's changes come in; keys, typed text, pastes,
// clicks and Connect now / Disconnect go out. A drag, a double click (a word)
// and a triple click (a row) select cells as in the window, and the page's
// menu (right button) or the browser's copy copies them.
import { Screen } from "./screen.js";
import { messageForKey } from "./keys.js";

const FLASH_MS = 250;          // the window's flash phase
const NOTE_MS = 4000;          // how long a note stands in the link's field
const PASTE_CHARACTERS = 2000; // one screen
const MIN_ZOOM = 0.5, MAX_ZOOM = 3, ZOOM_STEP = 1.1;

const screenElement = document.getElementById("screen");
const screen = new Screen(screenElement);
const linkField = document.getElementById("link");
const stationField = document.getElementById("station");
const blockField = document.getElementById("block");
const statusBar = document.getElementById("statusbar");

let link = "Disconnected";
let noteTimer = null;
let closed = false;
let zoom = 1;

// With --targets the address names the host: /?target=NAME.
const target = new URLSearchParams(location.search).get("target");
const socket = new WebSocket((location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/ws" +
                             (target ? "?target=" + encodeURIComponent(target) : ""));

function send(message) {
  if (socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(message));
}

function showLink() {
  if (!noteTimer && !closed) linkField.textContent = link;
}

function showNote(text) {
  clearTimeout(noteTimer);
  linkField.textContent = text;
  noteTimer = setTimeout(() => { noteTimer = null; showLink(); }, NOTE_MS);
}

function hex2(n) {
  return n.toString(16).toUpperCase().padStart(2, "0");
}

socket.addEventListener("message", (event) => {
  const message = JSON.parse(event.data);
  if (message.type !== "screen") return;
  const fresh = message.full;
  screen.apply(message);
  if ("link" in message) { link = message.link; showLink(); }
  if ("status" in message) stationField.textContent = "S:" + hex2(message.status);
  if ("block" in message) blockField.textContent = message.block ? "Block waiting" : "";
  if ("title" in message) document.title = message.title;
  if (message.note) showNote(message.note);
  if (fresh) fit();
});

socket.addEventListener("close", (event) => {
  closed = true;
  statusBar.classList.add("closed");
  clearTimeout(noteTimer);
  linkField.textContent = "Closed by the server" + (event.reason ? ": " + event.reason : "") + "; reload the page for a new terminal";
  blockField.textContent = "";
});

// --- Keys, typing, paste

document.addEventListener("keydown", (event) => {
  if (zoomKey(event)) return;
  const message = messageForKey(event);
  if (!message) return;
  event.preventDefault();
  send(message);
});

document.addEventListener("paste", (event) => {
  event.preventDefault();
  const text = event.clipboardData.getData("text/plain");
  if (text) send({ type: "paste", text: Array.from(text).slice(0, PASTE_CHARACTERS).join("") });
});

// --- Mouse: a click places the cursor; a drag selects

let pressCell = -1;  // the cell the left button went down on, while it is down
let dragged = false;
let cursorBefore = -1;  // where the cursor was before the last click placed it

screenElement.addEventListener("mousedown", (event) => {
  if (event.button !== 0) return;
  hideMenu();
  // The browser's own text selection would fight the page's.
  event.preventDefault();
  screenElement.focus();
  const index = screen.indexOf(event.target);
  // As in the window: a word, then a row, then a single cell again.
  const clicks = (Math.max(event.detail, 1) - 1) % 3 + 1;
  if (clicks > 1 && index >= 0) return selectClicked(index, clicks);
  pressCell = index;
  cursorBefore = -1;  // only this press's own release may set it
  dragged = false;
  screen.clearSelection();
});

function selectClicked(index, clicks) {
  // The first click of a double click placed the cursor: selecting never
  // moves it, so it goes back.
  if (clicks === 2 && cursorBefore >= 0)
    send({ type: "cursor", row: Math.floor(cursorBefore / screen.cols), col: cursorBefore % screen.cols });
  cursorBefore = -1;
  pressCell = -1;
  const [first, last] = clicks === 2 ? screen.wordAt(index) : screen.rowAt(index);
  screen.select(first, last);
}

document.addEventListener("mousemove", (event) => {
  if (pressCell < 0 || !(event.buttons & 1)) return;
  const index = screen.indexOf(document.elementFromPoint(event.clientX, event.clientY));
  if (index < 0 || (index === pressCell && !screen.hasSelection())) return;
  dragged = true;
  screen.select(pressCell, index);
});

document.addEventListener("mouseup", (event) => {
  if (event.button !== 0 || pressCell < 0) return;
  // Only a press and release on one cell, without a drag, places the cursor.
  const index = screen.indexOf(event.target);
  if (!dragged && index === pressCell) {
    cursorBefore = screen.cursor;
    send({ type: "cursor", row: Math.floor(index / screen.cols), col: index % screen.cols });
  }
  pressCell = -1;
});

// --- Copy: the selection's text as the window copies it, or the whole
// screen's; Ctrl+C and Ctrl+Insert are the terminal's keys, so the page's
// menu or the browser's own Copy does it.

document.addEventListener("copy", (event) => {
  if (event.target instanceof HTMLInputElement || event.target instanceof HTMLTextAreaElement) return;
  event.preventDefault();
  const text = screen.selectionText();
  event.clipboardData.setData("text/plain", text);
  showNote("Copied " + Array.from(text).length + " character" + (Array.from(text).length === 1 ? "" : "s"));
});

const menu = document.getElementById("menu");

function hideMenu() {
  menu.hidden = true;
}

screenElement.addEventListener("contextmenu", (event) => {
  event.preventDefault();
  menu.style.left = event.clientX + "px";
  menu.style.top = event.clientY + "px";
  menu.hidden = false;
});

for (const [id, action] of [
  ["menu-copy", () => document.execCommand("copy")],
  ["menu-select-all", () => screen.selectAll()],
]) {
  document.getElementById(id).addEventListener("click", () => {
    hideMenu();
    action();
    screenElement.focus();
  });
}
// Esc closes the menu and transmits nothing; a press elsewhere closes it too.
document.addEventListener("keydown", (event) => {
  if (menu.hidden || event.key !== "Escape") return;
  hideMenu();
  event.preventDefault();
  event.stopImmediatePropagation();
}, true);
document.addEventListener("mousedown", (event) => { if (!menu.contains(event.target)) hideMenu(); }, true);
window.addEventListener("blur", hideMenu);

for (const [id, type] of [["connect", "connect"], ["disconnect", "disconnect"]]) {
  document.getElementById(id).addEventListener("click", () => {
    send({ type });
    screenElement.focus();
  });
}

// --- Flashing fields

setInterval(() => screenElement.classList.toggle("flash-off"), FLASH_MS);

// --- Size: the screen fitted to the tab, zoomed with Ctrl+wheel and Ctrl+plus/minus

function fit() {
  if (!screen.cols) return;
  const frame = document.getElementById("frame");
  // A cell is about 0.6 em wide and 1.2 em high in a monospace font.
  const byWidth = (frame.clientWidth - 16) / (screen.cols * 0.6);
  const byHeight = (frame.clientHeight - 16) / (screen.rows * 1.2);
  const size = Math.max(6, Math.floor(Math.min(byWidth, byHeight) * zoom));
  document.documentElement.style.setProperty("--font-size", size + "px");
}

function setZoom(value) {
  zoom = Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, value));
  fit();
}

function zoomKey(event) {
  if (!event.ctrlKey || event.altKey || event.metaKey) return false;
  if (event.key === "+" || event.key === "=") setZoom(zoom * ZOOM_STEP);
  else if (event.key === "-") setZoom(zoom / ZOOM_STEP);
  else if (event.key === "0") setZoom(1);
  else return false;
  event.preventDefault();
  return true;
}

window.addEventListener("wheel", (event) => {
  if (!event.ctrlKey) return;
  event.preventDefault();
  setZoom(event.deltaY < 0 ? zoom * ZOOM_STEP : zoom / ZOOM_STEP);
}, { passive: false });

window.addEventListener("resize", fit);
screenElement.focus();

// For tests and the curious: the screen as text.
window.velmar = { screenText: () => screen.text(), isOpen: () => socket.readyState === WebSocket.OPEN };
