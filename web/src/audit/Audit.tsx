import { For, Show, onMount } from "solid-js";
import { i18n } from "../lib/i18n";
import { createAuditStore, localTime } from "./store";

export function Audit() {
  const audit = createAuditStore();
  onMount(() => void audit.load());
  const t = () => i18n.dict.desktop;
  return (
    <main class="audit" data-route="audit">
      <header class="audit-head">
        <h1>{t().auditTitle}</h1>
        <button type="button" onClick={() => void audit.exportJson()}>
          {t().auditExport}
        </button>
      </header>
      <p class="audit-intro">{t().auditIntro}</p>
      <div class="audit-scroll">
        <table class="audit-table">
          <thead>
            <tr>
              <th>{t().auditColType}</th>
              <th>{t().auditColWhen}</th>
            </tr>
          </thead>
          <tbody>
            <For
              each={audit.rows()}
              fallback={
                <tr>
                  <td class="audit-empty" colSpan={2}>
                    {t().auditEmpty}
                  </td>
                </tr>
              }
            >
              {(row) => (
                <tr>
                  <td class="selectable">{row.event_type}</td>
                  <td class="selectable">{localTime(row.created_at, i18n.locale)}</td>
                </tr>
              )}
            </For>
          </tbody>
        </table>
        <Show when={audit.error()}>{(err) => <p class="audit-error selectable">{err()}</p>}</Show>
      </div>
    </main>
  );
}
