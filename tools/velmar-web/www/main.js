// velmar-web's page: one terminal session over a WebSocket to the server
// that served it. The screen's changes come in; keys, typed text, pastes,
// clicks and Connect now / Disconnect go out, paced so that keys at any
// speed reach the server. A drag, a double click (a word) and a triple click
// (a row) select cells as in the window, and the page's menu (right button)
// or the browser's copy copies them. A reload or a dropped network comes back
// to the same terminal: the server gives the page a key to resume it with,
// kept in the tab's sessionStorage, and the page connects again by itself.
import { Screen } from "./screen.js";
import { messageForKey } from "./keys.js";
import { Pacer } from "./pacer.js";

const FLASH_MS = 250;          // the window's flash phase
const NOTE_MS = 8000;          // how long a passing note stands
const PASTE_CHARACTERS = 2000; // one screen
const MIN_ZOOM = 0.5, MAX_ZOOM = 3, ZOOM_STEP = 1.1;
const PROTOCOL = "velmar.1";
const RESUME_PROTOCOL = "velmar-resume.";
// The tab's own id, offered beside the page's protocol: a proxy in front of
// several servers sends each tab back to the same one by it.
const TAB_PROTOCOL = "velmar-tab.";
const TAB_ITEM = "velmar-tab";
const TAB_ID = /^[0-9a-f]{32}$/;
const RETRY_FIRST_S = 1, RETRY_MOST_S = 30;
// Closes after which the terminal is gone for good (a normal end, a message
// the server refused, or another page that took the terminal over): trying
// again would only start another terminal behind the operator's back.
const FINAL_CLOSES = new Set([1000, 1003, 1007, 1008, 1009, 4000]);

const screenElement = document.getElementById("screen");
const screen = new Screen(screenElement);
const linkField = document.getElementById("link");
const reasonField = document.getElementById("reason");
const noteField = document.getElementById("note");
const stationField = document.getElementById("station");
const blockField = document.getElementById("block");
const statusBar = document.getElementById("statusbar");

let link = "Disconnected";  // the server's words for the host link
let reason = "";            // and why it is down
let title = "";             // the window's title, as the server last sent it
let noteTimer = null;
let zoom = 1;

// With --targets the address names the host: /?target=NAME.
const target = new URLSearchParams(location.search).get("target");
const address = (location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/ws" +
                (target ? "?target=" + encodeURIComponent(target) : "");

// --- The resume key: one per tab and target, never in an address or a log

const RESUME_ITEM = "velmar-resume" + (target || "");
// A WebSocket subprotocol is an HTTP token; anything else could not be offered.
const TOKEN = /^[A-Za-z0-9!#$%&'*+.^_`|~-]+$/;

function storedKey() {
  try {
    const key = sessionStorage.getItem(RESUME_ITEM);
    return key && TOKEN.test(key) ? key : "";
  } catch {
    return "";  // storage refused: each page is a terminal of its own
  }
}

function storeKey(key) {
  try {
    if (key && TOKEN.test(key)) sessionStorage.setItem(RESUME_ITEM, key);
    else sessionStorage.removeItem(RESUME_ITEM);
  } catch {
    // as above
  }
}

function tabId() {
  try {
    let id = sessionStorage.getItem(TAB_ITEM);
    if (!id || !TAB_ID.test(id)) {
      const bytes = crypto.getRandomValues(new Uint8Array(16));
      id = Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
      sessionStorage.setItem(TAB_ITEM, id);
    }
    return id;
  } catch {
    return "";  // as above: any server will do
  }
}

// --- The WebSocket, opened again after a drop

let socket = null;
let live = false;          // open, and the server's first screen is in
let everLive = false;
let ended = false;         // closed by the server for good
let retryDelay = RETRY_FIRST_S;
let retryTimer = null;
let retryAt = 0;
let serverWord = "";       // what the server says to a plain request, when it refuses sessions

const pacer = new Pacer((message) => {
  if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(message));
});

function send(message) {
  if (live) pacer.send(message);
}

function connect() {
  clearTimeout(retryTimer);
  retryTimer = null;
  if (ended) return;
  const key = storedKey();
  const protocols = key ? [PROTOCOL, RESUME_PROTOCOL + key] : [PROTOCOL];
  const tab = tabId();
  if (tab) protocols.push(TAB_PROTOCOL + tab);
  let opened = false;
  let ws;
  try {
    ws = new WebSocket(address, protocols);
  } catch {
    storeKey("");  // a key the browser will not offer is of no use
    return retryLater();
  }
  socket = ws;
  showOffline("Connecting to velmar-web\u2026", serverWord);
  ws.addEventListener("open", () => { opened = true; });
  ws.addEventListener("message", (event) => { if (ws === socket) onMessage(event); });
  ws.addEventListener("close", (event) => { if (ws === socket) onClose(event, opened); });
}

function onMessage(event) {
  const message = JSON.parse(event.data);
  if (message.type !== "screen") return;
  const fresh = message.full;
  if (fresh) {
    if (typeof message.resume === "string") storeKey(message.resume);
    if (message.resumed === false) showNote("The earlier terminal had ended; this is a new one");
    if (!("reason" in message)) reason = "";
    live = everLive = true;
    retryDelay = RETRY_FIRST_S;
    serverWord = "";
    statusBar.classList.remove("closed");
  }
  screen.apply(message);
  if ("link" in message) link = message.link;
  if ("reason" in message) reason = message.reason;
  if ("status" in message) stationField.textContent = "S:" + hex2(message.status);
  if ("block" in message) blockField.textContent = message.block ? "Block waiting" : "";
  if ("title" in message) title = message.title;
  if (message.note) showNote(message.note);
  showLink();
  if (fresh) fit();
}

function onClose(event, opened) {
  live = false;
  pacer.clear();
  blockField.textContent = "";
  statusBar.classList.add("closed");
  if (opened && FINAL_CLOSES.has(event.code)) {
    ended = true;
    // The terminal is gone, or another page has it now: a reload starts a new one.
    storeKey("");
    showOffline("Closed by the server" + (event.reason ? ": " + event.reason : "") +
                "; reload the page for a new terminal", "");
    return;
  }
  if (!opened) askServer();
  retryLater();
}

// A WebSocket that never opened says nothing of why; a plain request of /ws
// gets the server's words when it serves all the terminals it may, and 401
// when this browser's login has gone (its cookie ends with the browser).
function askServer() {
  fetch("/ws", { cache: "no-store" }).then(async (response) => {
    if (response.status === 503) serverWord = (await response.text()).trim();
    else if (response.status === 401) serverWord = "velmar-web asks for a login: open your login address again";
    else serverWord = "";
    if (!live && !ended) showRetry();
  }, () => {});
}

function retryLater() {
  const seconds = retryDelay;
  retryDelay = Math.min(RETRY_MOST_S, retryDelay * 2);
  retryAt = performance.now() + seconds * 1000;
  showRetry();
  tick();
}

function tick() {
  clearTimeout(retryTimer);
  const left = retryAt - performance.now();
  if (left <= 0) return connect();
  showRetry();
  retryTimer = setTimeout(tick, left % 1000 || 1000);
}

function showRetry() {
  if (retryTimer === null && retryAt <= performance.now()) return;
  const seconds = Math.max(1, Math.ceil((retryAt - performance.now()) / 1000));
  showOffline((everLive ? "Lost the connection to velmar-web" : "Could not reach velmar-web") +
              "; trying again in " + seconds + " s", serverWord);
}

// The network is back: no need to wait out the pause.
window.addEventListener("online", () => {
  if (retryTimer !== null) connect();
});

// --- The status line and the title

function showLink() {
  if (!live) return;
  linkField.textContent = link;
  showReason(reason);
  showTitle();
}

// The page's own state in place of the link's while it has no terminal.
function showOffline(text, detail) {
  linkField.textContent = text;
  showReason(detail);
  showTitle();
}

function showReason(text) {
  reasonField.textContent = text ? " \u2014 " + text : "";
}

function showTitle() {
  // Nothing is connected for this page while its WebSocket is down.
  const shown = live ? title : title.replace("[CONNECTED]", "[offline]");
  document.title = shown || "Velmar";
}

function showNote(text) {
  clearTimeout(noteTimer);
  noteField.textContent = text;
  noteTimer = setTimeout(() => { noteTimer = null; noteField.textContent = ""; }, NOTE_MS);
}

function hex2(n) {
  return n.toString(16).toUpperCase().padStart(2, "0");
}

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
  if (!text) return;
  // One screen at most; the server's note says how much was left out.
  const characters = Array.from(text);
  const message = { type: "paste", text: characters.slice(0, PASTE_CHARACTERS).join("") };
  if (characters.length > PASTE_CHARACTERS) message.omitted = characters.length - PASTE_CHARACTERS;
  send(message);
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
// A status line that wraps onto another line takes height from the screen.
new ResizeObserver(() => fit()).observe(statusBar);
screenElement.focus();
connect();

// For tests and the curious: the screen as text.
window.velmar = {
  screenText: () => screen.text(),
  isOpen: () => live && socket.readyState === WebSocket.OPEN,
};
