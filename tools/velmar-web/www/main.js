// velmar-web's page: one terminal session over a WebSocket to the server
// that served it. The screen's changes come in; keys, typed text, pastes,
// clicks and Connect now / Disconnect go out.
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

// --- Mouse: a click places the cursor; a drag selects for the browser's copy

screenElement.addEventListener("click", (event) => {
  const cell = event.target.closest("span[data-row]");
  const selection = window.getSelection();
  if (!cell || (selection && !selection.isCollapsed)) return;
  send({ type: "cursor", row: Number(cell.dataset.row), col: Number(cell.dataset.col) });
  screenElement.focus();
});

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
