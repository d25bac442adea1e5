// The page's messages to the server, paced below the rate the server reads a
// page at (200 at once, 100 a second on average): while the bucket holds a
// token a message goes at once, so a key costs no delay; beyond that the
// messages wait in their order and go as tokens come, and typed text that
// waits behind other typed text joins it in one message. Keys at any speed
// reach the terminal, all of them, in order.

const BURST = 100;        // messages at once: half the server's
const PER_SECOND = 50;    // on average: half the server's
// One joined text at most; 2000 characters are at most 8000 bytes of UTF-8,
// within the 8192 the server takes in one text.
const TEXT_CHARACTERS = 2000;

export class Pacer {
  // write(message) sends one message on its way.
  constructor(write) {
    this.write = write;
    this.tokens = BURST;
    this.filledAt = performance.now();
    this.queue = [];
    this.timer = null;
  }

  refill() {
    const now = performance.now();
    this.tokens = Math.min(BURST, this.tokens + (now - this.filledAt) * PER_SECOND / 1000);
    this.filledAt = now;
  }

  send(message) {
    this.refill();
    if (!this.queue.length && this.tokens >= 1) {
      this.tokens -= 1;
      this.write(message);
      return;
    }
    const last = this.queue[this.queue.length - 1];
    if (message.type === "text" && last && last.type === "text" &&
        last.text.length + message.text.length <= TEXT_CHARACTERS)
      last.text += message.text;
    else
      this.queue.push({ ...message });
    this.schedule();
  }

  drain() {
    this.timer = null;
    this.refill();
    while (this.queue.length && this.tokens >= 1) {
      this.tokens -= 1;
      this.write(this.queue.shift());
    }
    this.schedule();
  }

  schedule() {
    if (this.timer !== null || !this.queue.length) return;
    const wait = Math.max(0, (1 - this.tokens) * 1000 / PER_SECOND);
    this.timer = setTimeout(() => this.drain(), Math.ceil(wait));
  }

  // What waits is for a connection that is gone: the server may have read
  // any part of what went before it, so none of it is sent on another.
  clear() {
    this.queue = [];
    clearTimeout(this.timer);
    this.timer = null;
  }

  get waiting() {
    return this.queue.length;
  }
}
