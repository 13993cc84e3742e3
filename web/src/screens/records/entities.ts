// The three record entities and their fields. Field names are the same everywhere: in the
// forms, the table's columns, the rows the bus answers and the CSV.

export type FieldType = "text" | "email" | "phone" | "number" | "currency" | "date" | "choice" | "lookup" | "notes";

export const ENTITIES = ["contacts", "companies", "deals"] as const;
export type Entity = (typeof ENTITIES)[number];

export interface FieldDef {
  name: string;
  label: string;
  type: FieldType;
  required?: boolean;
  options?: readonly string[];
  lookup?: Entity;
  min?: number;
  max?: number;
  // Shown in the table (notes are kept to the form and the details panel).
  column?: boolean;
  width?: number;
}

export interface EntityDef {
  id: Entity;
  singular: string;
  plural: string;
  fields: readonly FieldDef[];
  // The record's name as shown in lookups and titles.
  label: (r: Record<string, unknown>) => string;
}

const str = (v: unknown) => (typeof v === "string" ? v : v === null || v === undefined ? "" : String(v));

export const ENTITY_DEFS: Record<Entity, EntityDef> = {
  contacts: {
    id: "contacts",
    singular: "Contact",
    plural: "Contacts",
    label: (r) => `${str(r.first_name)} ${str(r.last_name)}`.trim() || "(unnamed contact)",
    fields: [
      { name: "first_name", label: "First name", type: "text", required: true, width: 130 },
      { name: "last_name", label: "Last name", type: "text", required: true, width: 140 },
      { name: "email", label: "E-mail", type: "email", width: 220 },
      { name: "phone", label: "Phone", type: "phone", width: 140 },
      { name: "company_id", label: "Company", type: "lookup", lookup: "companies", width: 180 },
      { name: "job_title", label: "Job title", type: "text", width: 160 },
      { name: "status", label: "Status", type: "choice", options: ["lead", "active", "customer", "inactive"], width: 100 },
      { name: "birthday", label: "Birthday", type: "date", width: 110 },
      { name: "notes", label: "Notes", type: "notes", column: false },
    ],
  },
  companies: {
    id: "companies",
    singular: "Company",
    plural: "Companies",
    label: (r) => str(r.name) || "(unnamed company)",
    fields: [
      { name: "name", label: "Name", type: "text", required: true, width: 200 },
      { name: "website", label: "Website", type: "text", width: 200 },
      {
        name: "industry",
        label: "Industry",
        type: "choice",
        options: ["software", "manufacturing", "retail", "finance", "health", "education", "logistics", "other"],
        width: 130,
      },
      { name: "employees", label: "Employees", type: "number", min: 0, width: 110 },
      { name: "annual_revenue", label: "Annual revenue", type: "currency", min: 0, width: 150 },
      { name: "phone", label: "Phone", type: "phone", width: 140 },
      { name: "city", label: "City", type: "text", width: 130 },
      { name: "notes", label: "Notes", type: "notes", column: false },
    ],
  },
  deals: {
    id: "deals",
    singular: "Deal",
    plural: "Deals",
    label: (r) => str(r.title) || "(untitled deal)",
    fields: [
      { name: "title", label: "Title", type: "text", required: true, width: 220 },
      { name: "company_id", label: "Company", type: "lookup", lookup: "companies", width: 180 },
      { name: "contact_id", label: "Contact", type: "lookup", lookup: "contacts", width: 170 },
      {
        name: "stage",
        label: "Stage",
        type: "choice",
        required: true,
        options: ["prospecting", "qualified", "proposal", "negotiation", "won", "lost"],
        width: 120,
      },
      { name: "amount", label: "Amount", type: "currency", min: 0, width: 120 },
      { name: "probability", label: "Probability (%)", type: "number", min: 0, max: 100, width: 120 },
      { name: "close_date", label: "Close date", type: "date", width: 120 },
      { name: "notes", label: "Notes", type: "notes", column: false },
    ],
  },
};

export function isEntity(v: unknown): v is Entity {
  return typeof v === "string" && (ENTITIES as readonly string[]).includes(v);
}

export function fieldOf(entity: Entity, name: string): FieldDef | undefined {
  return ENTITY_DEFS[entity].fields.find((f) => f.name === name);
}

export function columnsOf(entity: Entity): FieldDef[] {
  return ENTITY_DEFS[entity].fields.filter((f) => f.column !== false);
}

const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;
const PHONE = /^\+?[0-9 ()./-]{3,}$/;
const DATE = /^(\d{4})-(\d{2})-(\d{2})$/;

export function isValidDate(s: string): boolean {
  const m = DATE.exec(s);
  if (!m) return false;
  const d = new Date(Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3])));
  return d.getUTCFullYear() === Number(m[1]) && d.getUTCMonth() === Number(m[2]) - 1 && d.getUTCDate() === Number(m[3]);
}

// Turns an incoming value (from the bus or a form input) into the stored form, or says why
// it cannot: text kinds are strings, numbers are numbers, dates "YYYY-MM-DD", lookups a
// record id (checked against the store elsewhere). Empty values become null.
export function coerceValue(f: FieldDef, value: unknown): { ok: true; value: unknown } | { ok: false; error: string } {
  if (value === null || value === undefined || value === "") return { ok: true, value: null };
  switch (f.type) {
    case "number":
    case "currency": {
      const n = typeof value === "number" ? value : typeof value === "string" && value.trim() !== "" ? Number(value.trim()) : Number.NaN;
      if (!Number.isFinite(n)) return { ok: false, error: "must be a number" };
      return { ok: true, value: f.type === "currency" ? Math.round(n * 100) / 100 : n };
    }
    case "date":
      if (typeof value !== "string" || !isValidDate(value.trim())) return { ok: false, error: "must be a date written YYYY-MM-DD" };
      return { ok: true, value: value.trim() };
    case "choice":
      if (typeof value !== "string" || !f.options?.includes(value)) {
        return { ok: false, error: `must be one of ${(f.options ?? []).join(", ")}` };
      }
      return { ok: true, value };
    case "lookup":
      if (typeof value !== "string") return { ok: false, error: "must be a record id" };
      return { ok: true, value: value.trim() || null };
    default:
      if (typeof value !== "string") return { ok: false, error: "must be text" };
      return { ok: true, value };
  }
}

// Checks one stored value against the field's rules (used before saving).
export function validateValue(f: FieldDef, value: unknown): string | null {
  if (value === null || value === undefined || value === "") return f.required ? "is required" : null;
  switch (f.type) {
    case "email":
      return EMAIL.test(String(value)) ? null : "is not a valid e-mail address";
    case "phone":
      return PHONE.test(String(value)) ? null : "is not a valid phone number";
    case "number":
    case "currency": {
      if (typeof value !== "number" || !Number.isFinite(value)) return "must be a number";
      if (f.min !== undefined && value < f.min) return `must be at least ${f.min}`;
      if (f.max !== undefined && value > f.max) return `must be at most ${f.max}`;
      return null;
    }
    case "date":
      return isValidDate(String(value)) ? null : "must be a date written YYYY-MM-DD";
    case "choice":
      return f.options?.includes(String(value)) ? null : `must be one of ${(f.options ?? []).join(", ")}`;
    case "text":
      return String(value).trim() === "" && f.required ? "is required" : null;
    default:
      return null;
  }
}

export function validateRecord(entity: Entity, values: Record<string, unknown>): Record<string, string> {
  const errors: Record<string, string> = {};
  for (const f of ENTITY_DEFS[entity].fields) {
    const e = validateValue(f, values[f.name]);
    if (e) errors[f.name] = e;
  }
  return errors;
}
