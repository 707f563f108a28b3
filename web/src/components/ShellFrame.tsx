import type { JSX } from "solid-js";

/** The tinted, clipped frame a view stands in when its window has no surface of its own. */
export function ShellFrame(props: { children: JSX.Element }) {
  return <div class="shell-frame">{props.children}</div>;
}
