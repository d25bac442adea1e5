// The 80 x 25 grid of cells: built once from the first full screen, then
// only the cells, the cursor and the SOM the server says changed are touched.
// The operator's selection is the window's: the cells from one cell to
// another in reading order, drawn reversed over each cell's own look, gone
// when a cell under it changes.

// The server's attribute bits and the classes that draw them.
const ATTR_CLASSES = [
  [0x0001, "b"],   // bright
  [0x0002, "u"],   // underline
  [0x0004, "k"],   // flashing
  [0x0008, "r"],   // reverse
  [0x0010, "i"],   // italic
  [0x0020, "p"],   // protected
  [0x0040, "o"],   // overline
  [0x0080, "ra"],  // raised
  [0x0100, "lo"],  // lowered
];
// Reverse and italic have colours of their own: bright does not show on them.
const VA_BRIGHT = 0x0001, VA_REVERSE = 0x0008, VA_ITALIC = 0x0010;

function classesOf(attr) {
  if (attr & (VA_REVERSE | VA_ITALIC)) attr &= ~VA_BRIGHT;
  const names = [];
  for (const [bit, name] of ATTR_CLASSES) if (attr & bit) names.push(name);
  return names.join(" ");
}

export class Screen {
  constructor(element) {
    this.element = element;
    this.rows = 0;
    this.cols = 0;
    this.cells = [];  // spans, row by row
    this.attrs = [];
    this.cursor = -1;
    this.som = -1;
    this.selAnchor = -1;  // no selection
    this.selEnd = -1;
  }

  build(rows, cols) {
    this.rows = rows;
    this.cols = cols;
    this.cells = [];
    this.attrs = new Array(rows * cols).fill(0);
    this.cursor = this.som = -1;
    this.selAnchor = this.selEnd = -1;
    const fragment = document.createDocumentFragment();
    for (let r = 0; r < rows; ++r) {
      const row = document.createElement("div");
      row.className = "row";
      for (let c = 0; c < cols; ++c) {
        const cell = document.createElement("span");
        cell.textContent = " ";
        cell.dataset.row = r;
        cell.dataset.col = c;
        row.appendChild(cell);
        this.cells.push(cell);
      }
      fragment.appendChild(row);
    }
    this.element.replaceChildren(fragment);
  }

  // One run of cells: [row, col, text, attributes]. True when it changed a
  // selected cell.
  setRun([row, col, text, attr]) {
    let index = row * this.cols + col;
    let underSelection = false;
    for (const ch of text) {
      if (index >= this.cells.length) break;
      const cell = this.cells[index];
      if (this.isSelected(index) && (cell.textContent !== ch || this.attrs[index] !== attr)) underSelection = true;
      if (cell.textContent !== ch) cell.textContent = ch;
      this.attrs[index] = attr;
      this.paint(index);
      ++index;
    }
    return underSelection;
  }

  // A cell's classes: its attributes (reversed when selected), the cursor, the SOM.
  paint(index) {
    const attr = this.isSelected(index) ? this.attrs[index] ^ VA_REVERSE : this.attrs[index];
    let name = classesOf(attr);
    if (index === this.cursor) name += " cur";
    if (index === this.som) name += " som";
    this.cells[index].className = name.trim();
  }

  moveMark(which, [row, col]) {
    const index = row * this.cols + col;
    const old = this[which];
    this[which] = index;
    const mark = which === "cursor" ? "cur" : "som";
    if (old >= 0 && old < this.cells.length) this.cells[old].classList.remove(mark);
    if (index >= 0 && index < this.cells.length) this.cells[index].classList.add(mark);
  }

  apply(message) {
    if (message.full) this.build(message.rows, message.cols);
    let underSelection = false;
    for (const run of message.cells || []) underSelection = this.setRun(run) || underSelection;
    if (underSelection) this.clearSelection();
    if (message.cursor) this.moveMark("cursor", message.cursor);
    if (message.som) this.moveMark("som", message.som);
  }

  // The cell index under a page element, or -1.
  indexOf(element) {
    const cell = element && element.closest ? element.closest("span[data-row]") : null;
    return cell ? Number(cell.dataset.row) * this.cols + Number(cell.dataset.col) : -1;
  }

  isSelected(index) {
    return this.selAnchor >= 0 && index >= Math.min(this.selAnchor, this.selEnd) &&
           index <= Math.max(this.selAnchor, this.selEnd);
  }

  hasSelection() {
    return this.selAnchor >= 0;
  }

  // Selects the cells from anchor to end in reading order; only the cells
  // whose look changes are painted again.
  select(anchor, end) {
    const before = this.selectedRange();
    this.selAnchor = anchor;
    this.selEnd = end;
    this.repaintRanges(before, this.selectedRange());
  }

  clearSelection() {
    const before = this.selectedRange();
    this.selAnchor = this.selEnd = -1;
    this.repaintRanges(before, null);
  }

  // The run of cells around index in its row that are all blank or all not.
  wordAt(index) {
    const blank = (i) => this.cells[i].textContent.trim() === "";
    const rowStart = index - index % this.cols, rowEnd = rowStart + this.cols - 1;
    const want = blank(index);
    let first = index, last = index;
    while (first > rowStart && blank(first - 1) === want) --first;
    while (last < rowEnd && blank(last + 1) === want) ++last;
    return [first, last];
  }

  rowAt(index) {
    const first = index - index % this.cols;
    return [first, first + this.cols - 1];
  }

  selectAll() {
    this.select(0, this.cells.length - 1);
  }

  selectedRange() {
    return this.selAnchor < 0 ? null : [Math.min(this.selAnchor, this.selEnd), Math.max(this.selAnchor, this.selEnd)];
  }

  repaintRanges(...ranges) {
    for (const range of ranges) {
      if (!range) continue;
      for (let i = range[0]; i <= range[1] && i < this.cells.length; ++i) this.paint(i);
    }
  }

  // The cells first to last as the window copies them: one line per row,
  // each without its trailing blanks, joined by line feeds.
  textOf(first, last) {
    const lines = [];
    let line = "";
    for (let i = Math.max(first, 0); i <= last && i < this.cells.length; ++i) {
      line += this.cells[i].textContent;
      if ((i + 1) % this.cols === 0 || i === last) {
        lines.push(line.replace(/ +$/, ""));
        line = "";
      }
    }
    return lines.join("\n");
  }

  // The selection's text, or the whole screen's when nothing is selected.
  selectionText() {
    const range = this.selectedRange() || [0, this.cells.length - 1];
    return this.textOf(range[0], range[1]);
  }

  // The rows as the operator reads them, trailing blanks dropped.
  text() {
    const lines = [];
    for (let r = 0; r < this.rows; ++r) {
      let line = "";
      for (let c = 0; c < this.cols; ++c) line += this.cells[r * this.cols + c].textContent;
      lines.push(line.replace(/ +$/, ""));
    }
    return lines;
  }
}
