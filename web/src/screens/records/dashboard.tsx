// The dashboard: deal amounts by stage, deals won per month and contacts by status. Each
// chart asks the store one aggregate and asks again when its records change. The bars are
// drawn as SVG by Chartist and coloured by the theme's variables (dashboard.css); the SVG is
// hidden from screen readers, which read the same numbers from the chart's table, and
// "Show table" shows that table in place of the bars.
import { BarChart } from "chartist";
import "chartist/dist/index.css";
import { SquareKanban } from "lucide-preact";
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { navigate } from "../../shell/navigation";
import type { ScreenProps } from "../../shell/screens";
import { Button, ErrorState, Spinner } from "../../ui";
import { CHARTS, ChartData, type Series } from "./dashboard-model";
import { formatAmount } from "./board-model";
import { hostStore } from "./store-client";
import { DEALS_BOARD } from "./board-routes";
import "./dashboard.css";

const compact = new Intl.NumberFormat(undefined, { notation: "compact", maximumFractionDigits: 1 });

// Month axis labels: the month, with the year at January and at the first bar ("Jan 2027").
function monthAxisLabel(key: string | null, index: number): string {
  if (!key) return "";
  const [y, m] = key.split("-").map(Number);
  const d = new Date(Date.UTC(y!, m! - 1, 1));
  const month = d.toLocaleDateString(undefined, { month: "short", timeZone: "UTC" });
  return index === 0 || m === 1 ? `${month} ${y}` : month;
}

function Bars({ series, months }: { series: Series; months: boolean }) {
  const ref = useRef<HTMLDivElement>(null);
  const chart = useRef<BarChart | null>(null);
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    const data = { labels: series.labels, series: [series.values] };
    const options = {
      chartPadding: { top: 12, right: 8, bottom: 0, left: 0 },
      axisX: {
        showGrid: false,
        labelInterpolationFnc: (label: string | number, index: number) => (months ? monthAxisLabel(series.keys[index] ?? null, index) : label),
      },
      axisY: { onlyInteger: true, offset: 44, labelInterpolationFnc: (v: string | number) => compact.format(Number(v)) },
    };
    if (chart.current) chart.current.update(data, options);
    else chart.current = new BarChart(el, data, options);
  }, [series, months]);
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    // Chartist redraws on window resizes only; the panels change the chart's width too.
    const seen = new ResizeObserver(() => chart.current?.update());
    seen.observe(el);
    return () => {
      seen.disconnect();
      chart.current?.detach();
      chart.current = null;
    };
  }, []);
  return <div class="dash-bars" ref={ref} aria-hidden="true" />;
}

function ChartCard({ data }: { data: ChartData }) {
  const [asTable, setAsTable] = useState(false);
  const plan = data.plan;
  const series = data.series.value;
  const error = data.error.value;
  const months = plan.query.bucket === "month";
  const money = plan.query.measure === "sum";
  const show = (v: number) => (money ? formatAmount(v) : v.toLocaleString());
  const headId = `chart-${plan.id}`;
  const total = series ? series.values.reduce((n, v) => n + v, 0) : 0;

  let body;
  if (!series && error) body = <ErrorState title={`${plan.title} could not be loaded`} error={error} onRetry={() => void data.load()} />;
  else if (!series) body = <Spinner label={`Loading ${plan.title.toLowerCase()}`} />;
  else if (series.values.length === 0 || total === 0) body = <p class="dash-empty secondary">Nothing to show yet.</p>;
  else {
    body = (
      <>
        {asTable ? null : <Bars series={series} months={months} />}
        <table class={asTable ? "dash-table" : "sr-only"} data-chart={plan.id}>
          <caption class="sr-only">{plan.title}</caption>
          <thead>
            <tr>
              <th scope="col">{months ? "Month" : plan.query.groupBy === "stage" ? "Stage" : "Status"}</th>
              <th scope="col">{plan.measure}</th>
            </tr>
          </thead>
          <tbody>
            {series.labels.map((label, i) => (
              <tr key={series.keys[i] ?? "none"} data-key={series.keys[i] ?? ""}>
                <th scope="row">{label}</th>
                <td>{show(series.values[i] ?? 0)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      </>
    );
  }

  return (
    <figure class="dash-card" aria-labelledby={headId} data-chart={plan.id}>
      <div class="dash-card-head">
        <h2 id={headId}>{plan.title}</h2>
        <span class="spacer" />
        {series && total > 0 ? (
          <Button small variant="ghost" onClick={() => setAsTable(!asTable)}>
            {asTable ? "Show chart" : "Show table"}
          </Button>
        ) : null}
      </div>
      <div class={`dash-card-body ${asTable ? "as-table" : ""}`}>{body}</div>
      {series && total > 0 ? (
        <figcaption class="secondary">
          {money ? `Total: ${show(total)}` : `${show(total)} ${plan.measure.toLowerCase()} in all`}
          {series.undated ? ` · ${series.undated.toLocaleString()} without a close date` : ""}
          {error ? ` · not up to date: ${error}` : ""}
        </figcaption>
      ) : null}
    </figure>
  );
}

export default function Dashboard(_: ScreenProps) {
  const charts = useMemo(() => CHARTS.map((plan) => new ChartData(plan, hostStore)), []);
  useEffect(() => {
    const stops = charts.map((c) => c.follow());
    for (const c of charts) void c.load();
    return () => stops.forEach((stop) => stop());
  }, [charts]);
  return (
    <div class="screen dashboard">
      <div class="screen-head">
        <h1>Dashboard</h1>
        <span class="spacer" />
        <Button onClick={() => navigate(DEALS_BOARD)}>
          <SquareKanban size={16} aria-hidden="true" /> Deals board
        </Button>
      </div>
      <div class="screen-body dash-grid">
        {charts.map((c) => (
          <ChartCard key={c.plan.id} data={c} />
        ))}
      </div>
    </div>
  );
}
