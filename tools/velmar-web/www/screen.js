// The 80 x 25 grid of cells: built once from the first full screen, then
// only the cells, the cursor and the SOM the server says changed are touched.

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
  }

  build(rows, cols) {
    this.rows = rows;
    this.cols = cols;
    this.cells = [];
    this.attrs = new Array(rows * cols).fill(0);
    this.cursor = this.som = -1;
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

  // One run of cells: [row, col, text, attributes].
  setRun([row, col, text, attr]) {
    let index = row * this.cols + col;
    const marks = classesOf(attr);
    for (const ch of text) {
      if (index >= this.cells.length) return;
      const cell = this.cells[index];
      if (cell.textContent !== ch) cell.textContent = ch;
      this.attrs[index] = attr;
      cell.className = this.markedClasses(marks, index);
      ++index;
    }
  }

  markedClasses(marks, index) {
    let name = marks;
    if (index === this.cursor) name += " cur";
    if (index === this.som) name += " som";
    return name.trim();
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
    for (const run of message.cells || []) this.setRun(run);
    if (message.cursor) this.moveMark("cursor", message.cursor);
    if (message.som) this.moveMark("som", message.som);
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
