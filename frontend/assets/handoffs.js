// Hand-off tickets from the launcher. They come from a take at load time and
// from "launcher-handoff" events; every announced ticket arrives twice as an
// event and once more in the next take, so each ticket text is shown once.

export class HandoffInbox {
  constructor(onTicket) {
    this.seen = new Set();
    this.onTicket = onTicket;
  }

  receive(tickets, source) {
    const fresh = [];
    for (const ticket of tickets) {
      if (typeof ticket !== "string" || ticket === "" || this.seen.has(ticket)) continue;
      this.seen.add(ticket);
      fresh.push(ticket);
      this.onTicket({ ticket, source, at: new Date() });
    }
    return fresh;
  }

  get size() {
    return this.seen.size;
  }
}

export function abbreviate(ticket) {
  return ticket.length > 14 ? `${ticket.slice(0, 6)}…${ticket.slice(-6)}` : ticket;
}
