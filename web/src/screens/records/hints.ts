// The second thing people tell records apart by, beside the name: a contact's e-mail (else
// its company), a company's city (else its website), a deal's company. Form titles and
// lookup rows show it.
import type { Entity } from "./entities";

type Values = Record<string, unknown>;
const text = (v: unknown): string => (typeof v === "string" ? v.trim() : typeof v === "number" ? String(v) : "");

// `companyName` names a company by id (a lookup's label); it may answer "".
export function recordHint(entity: Entity, r: Values, companyName: (id: unknown) => string): string {
  switch (entity) {
    case "contacts":
      return text(r.email) || (r.company_id ? companyName(r.company_id) : "");
    case "companies":
      return text(r.city) || text(r.website);
    case "deals":
      return r.company_id ? companyName(r.company_id) : "";
  }
}
