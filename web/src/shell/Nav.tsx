// The left navigation: the registered screens in their order.
import { useRoute } from "wouter-preact";
import { navigate } from "./navigation";
import { type ScreenSpec, screens } from "./screens";

function NavItem({ screen: s }: { screen: ScreenSpec }) {
  const [active] = useRoute(`${s.route}/*?`);
  const Icon = s.icon;
  return (
    <li>
      <a
        href={`#${s.route}`}
        class="nav-item"
        data-screen={s.id}
        aria-current={active ? "page" : undefined}
        onClick={(e) => {
          e.preventDefault();
          navigate(s.route);
        }}
      >
        <Icon size={20} aria-hidden="true" />
        <span>{s.title}</span>
      </a>
    </li>
  );
}

export function Nav() {
  const items = screens.value.filter((s) => s.nav !== false);
  return (
    <nav class="nav" aria-label="Screens" data-area="navigation">
      <ul
        onKeyDown={(e) => {
          if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
          const links = [...(e.currentTarget as HTMLElement).querySelectorAll<HTMLAnchorElement>("a")];
          const i = links.indexOf(document.activeElement as HTMLAnchorElement);
          const next = links[(i + (e.key === "ArrowDown" ? 1 : -1) + links.length) % links.length];
          next?.focus();
          e.preventDefault();
        }}
      >
        {items.map((s) => (
          <NavItem key={s.id} screen={s} />
        ))}
      </ul>
    </nav>
  );
}
