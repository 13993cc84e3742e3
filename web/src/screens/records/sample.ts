// Sample records for an empty store: companies, contacts that work there and deals
// between them. Deterministic (a seeded generator), so screenshots and tests repeat.
import type { RecordRow } from "../../store/db";
import { toast } from "../../shell/toast";
import { errorText } from "../../host/ipc";
import { bulkInsert } from "./data";

const FIRST = ["Ada", "Alan", "Grace", "Linus", "Margaret", "Ken", "Barbara", "Edsger", "Frances", "Donald", "Radia", "Tim", "Katherine", "Dennis", "Hedy", "John", "Sophie", "Niklaus", "Annie", "Bjarne", "Karen", "Leslie", "Shafi", "Vint", "Joan", "Robin", "Lynn", "Guido", "Mary", "Brian"];
const LAST = ["Lovelace", "Turing", "Hopper", "Torvalds", "Hamilton", "Thompson", "Liskov", "Dijkstra", "Allen", "Knuth", "Perlman", "Berners", "Johnson", "Ritchie", "Lamarr", "Backus", "Wilson", "Wirth", "Easley", "Stroustrup", "Jones", "Lamport", "Goldwasser", "Cerf", "Clarke", "Milner", "Conway", "Rossum", "Kenneth", "Kernighan"];
const WORDS = ["North", "Blue", "Iron", "Bright", "Cedar", "Silver", "Harbor", "Summit", "Maple", "River", "Granite", "Falcon", "Orchid", "Copper", "Meadow", "Atlas", "Pioneer", "Lumen", "Vertex", "Willow"];
const KINDS = ["Systems", "Labs", "Works", "Logistics", "Foods", "Health", "Capital", "Studios", "Energy", "Textiles"];
const CITIES = ["Lyon", "Leeds", "Porto", "Gdansk", "Tampere", "Graz", "Utrecht", "Bilbao", "Aarhus", "Brno"];
const INDUSTRIES = ["software", "manufacturing", "retail", "finance", "health", "education", "logistics", "other"];
const STATUSES = ["lead", "active", "customer", "inactive"];
const STAGES = ["prospecting", "qualified", "proposal", "negotiation", "won", "lost"];
const TITLES = ["Engineer", "Buyer", "Director", "Analyst", "Office manager", "CTO", "Account lead", "Designer"];

function rng(seed: number) {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const pad = (n: number, w: number) => String(n).padStart(w, "0");

export function sampleRecords(contacts = 1000, seed = 42) {
  const rand = rng(seed);
  const pick = <T>(a: readonly T[]): T => a[Math.floor(rand() * a.length)]!;
  const now = Date.now();
  const nCompanies = Math.max(1, Math.round(contacts / 10));
  const companies: RecordRow[] = [];
  for (let i = 0; i < nCompanies; i++) {
    const name = `${pick(WORDS)} ${pick(KINDS)} ${i < WORDS.length ? "" : pad(i, 3)}`.trim();
    companies.push({
      id: `com_sample_${pad(i, 6)}`,
      name,
      website: `https://${name.toLowerCase().replace(/[^a-z0-9]+/g, "-")}.example`,
      industry: pick(INDUSTRIES),
      employees: Math.floor(5 + rand() * 2000),
      annual_revenue: Math.round(rand() * 5e7) / 1,
      phone: `+33 4 ${pad(Math.floor(rand() * 1e8), 8)}`,
      city: pick(CITIES),
      notes: null,
      created_at: now,
      updated_at: now,
    });
  }
  const people: RecordRow[] = [];
  for (let i = 0; i < contacts; i++) {
    const first = pick(FIRST);
    const last = pick(LAST);
    const company = companies[Math.floor(rand() * companies.length)]!;
    people.push({
      id: `con_sample_${pad(i, 7)}`,
      first_name: first,
      last_name: last,
      email: `${first}.${last}${i}@example.com`.toLowerCase(),
      phone: `+44 20 ${pad(Math.floor(rand() * 1e8), 8)}`,
      company_id: company.id,
      job_title: pick(TITLES),
      status: pick(STATUSES),
      birthday: `${1950 + Math.floor(rand() * 50)}-${pad(1 + Math.floor(rand() * 12), 2)}-${pad(1 + Math.floor(rand() * 28), 2)}`,
      notes: null,
      created_at: now,
      updated_at: now,
    });
  }
  const deals: RecordRow[] = [];
  const nDeals = Math.round(contacts * 0.3);
  for (let i = 0; i < nDeals; i++) {
    const contact = people[Math.floor(rand() * people.length)]!;
    deals.push({
      id: `deal_sample_${pad(i, 6)}`,
      title: `${pick(["Renewal", "Expansion", "Pilot", "Licence", "Support plan", "Migration"])} ${pad(i, 4)}`,
      company_id: contact.company_id,
      contact_id: contact.id,
      stage: pick(STAGES),
      amount: Math.round(rand() * 200000) / 1,
      probability: Math.floor(rand() * 101),
      close_date: `2027-${pad(1 + Math.floor(rand() * 12), 2)}-${pad(1 + Math.floor(rand() * 28), 2)}`,
      notes: null,
      created_at: now,
      updated_at: now,
    });
  }
  return { companies, contacts: people, deals };
}

export async function createSampleData(contacts = 1000): Promise<void> {
  try {
    const s = sampleRecords(contacts);
    await bulkInsert("companies", s.companies);
    await bulkInsert("contacts", s.contacts);
    await bulkInsert("deals", s.deals);
    toast.success(`Created ${s.contacts.length} contacts, ${s.companies.length} companies and ${s.deals.length} deals`);
  } catch (e) {
    toast.error(errorText(e), { command: "create sample records" });
  }
}
