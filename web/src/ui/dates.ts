// Typed dates: people type a date the way their locale writes it, with or without
// separators ("12/03/1984", "12.3.84", "12031984", or the ISO "1984-03-12" / "19840312"),
// and the field keeps the ISO date "YYYY-MM-DD".

export type DateOrder = "dmy" | "mdy" | "ymd";

// The order of day, month and year in the locale's short date.
export function dateOrder(locale?: string): DateOrder {
  try {
    const parts = new Intl.DateTimeFormat(locale, { year: "numeric", month: "2-digit", day: "2-digit" })
      .formatToParts(new Date(2001, 10, 22))
      .map((p) => p.type)
      .filter((t) => t === "day" || t === "month" || t === "year");
    const key = parts.map((t) => t[0]).join("");
    return key === "mdy" || key === "ymd" ? key : "dmy";
  } catch {
    return "dmy";
  }
}

// The placeholder that shows the order: "DD/MM/YYYY", "MM/DD/YYYY" or "YYYY-MM-DD".
export function datePattern(order: DateOrder): string {
  return order === "dmy" ? "DD/MM/YYYY" : order === "mdy" ? "MM/DD/YYYY" : "YYYY-MM-DD";
}

const pad = (n: number, width = 2) => String(n).padStart(width, "0");

function valid(y: number, m: number, d: number): boolean {
  if (!(y >= 1 && y <= 9999 && m >= 1 && m <= 12 && d >= 1)) return false;
  const last = new Date(0);
  last.setUTCFullYear(y, m, 0);
  return d <= last.getUTCDate();
}

// A two-digit year: within 50 years of `now`, as people mean it ("84" is 1984, "12" 2012).
function fullYear(text: string, now: number): number {
  const y = Number(text);
  if (text.length > 2) return y;
  const century = Math.floor(now / 100) * 100;
  const candidate = century + y;
  return candidate > now + 50 ? candidate - 100 : candidate;
}

function iso(y: number, m: number, d: number): string | null {
  return valid(y, m, d) ? `${pad(y, 4)}-${pad(m)}-${pad(d)}` : null;
}

function fromParts(parts: string[], order: DateOrder, now: number): string | null {
  const [a, b, c] = parts as [string, string, string];
  // A four-digit first part is a year whatever the locale.
  if (a.length === 4) return iso(Number(a), Number(b), Number(c));
  if (order === "ymd") return iso(fullYear(a, now), Number(b), Number(c));
  const year = fullYear(c, now);
  return order === "mdy" ? iso(year, Number(a), Number(b)) : iso(year, Number(b), Number(a));
}

// The ISO date a typed text means in this order, "" for an empty text, null when it is not
// a date.
export function parseTypedDate(text: string, order: DateOrder, now = new Date().getFullYear()): string | null {
  const t = text.trim();
  if (t === "") return "";
  const parts = t.split(/[\s./\-,]+/).filter(Boolean);
  if (parts.length === 3 && parts.every((p) => /^\d+$/.test(p))) {
    if (parts.some((p) => p.length > 4) || parts[1]!.length > 2) return null;
    return fromParts(parts, order, now);
  }
  if (parts.length !== 1 || !/^\d+$/.test(t)) return null;
  if (t.length === 8) {
    // YYYYMMDD when it reads as one (a year from 1000 on); else the locale's order.
    const asIso = iso(Number(t.slice(0, 4)), Number(t.slice(4, 6)), Number(t.slice(6, 8)));
    if (order === "ymd" || (asIso && Number(t.slice(0, 4)) >= 1000)) return asIso ?? null;
    return fromParts([t.slice(0, 2), t.slice(2, 4), t.slice(4, 8)], order, now);
  }
  if (t.length === 6) return fromParts([t.slice(0, 2), t.slice(2, 4), t.slice(4, 6)], order, now);
  return null;
}
