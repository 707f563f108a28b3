import type { JSX } from "solid-js";

// Small line icons drawn in the current text colour.
const PATHS: Record<string, () => JSX.Element> = {
  pin: () => <path d="M9 2.5 13.5 7l-2 .6-2.6 2.6.3 2.6-1 1-2.6-2.6L3 13.8l-.8-.8 2.6-2.6L2.2 7.8l1-1 2.6.3L8.4 4.5Z" />,
  "pin-filled": () => (
    <path
      d="M9 2.5 13.5 7l-2 .6-2.6 2.6.3 2.6-1 1-2.6-2.6L3 13.8l-.8-.8 2.6-2.6L2.2 7.8l1-1 2.6.3L8.4 4.5Z"
      fill="currentColor"
    />
  ),
  "sign-out": () => <path d="M6.5 2.5h-3v11h3M10 5l3 3-3 3M13 8H6" />,
  close: () => <path d="M4 4l8 8M12 4l-8 8" />,
  bubble: () => <path d="M2.5 3.5h11v7h-6l-3 2.5v-2.5h-2Z" />,
  out: () => <path d="M9 2.5h4.5V7M13.5 2.5 7.5 8.5M12 9.5v4h-9.5v-9.5h4" />,
  widget: () => (
    <>
      <rect x="1.5" y="3" width="13" height="10" rx="1.5" />
      <rect x="8.5" y="8" width="4.5" height="3.5" rx="0.6" fill="currentColor" stroke="none" />
    </>
  ),
  lock: () => (
    <>
      <rect x="3.5" y="7" width="9" height="6.5" rx="1.3" />
      <path d="M5.5 7V5.2a2.5 2.5 0 0 1 5 0V7" />
    </>
  ),
  calendar: () => (
    <>
      <rect x="2.5" y="3.5" width="11" height="10" rx="1.5" />
      <path d="M2.5 7h11M5.5 2v3M10.5 2v3" />
    </>
  ),
  clock: () => (
    <>
      <circle cx="8" cy="8" r="5.8" />
      <path d="M8 4.8V8l2.2 1.4" />
    </>
  ),
  back: () => <path d="M10 3 5 8l5 5" />,
};

export function Icon(props: { name: string; size?: number }) {
  return (
    <svg
      class="icon"
      width={props.size ?? 14}
      height={props.size ?? 14}
      viewBox="0 0 16 16"
      fill="none"
      stroke="currentColor"
      stroke-width="1.4"
      stroke-linecap="round"
      stroke-linejoin="round"
      aria-hidden="true"
    >
      {PATHS[props.name]?.()}
    </svg>
  );
}
