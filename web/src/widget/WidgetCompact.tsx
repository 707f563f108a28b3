import { i18n } from "../lib/i18n";

export function WidgetCompact() {
  return (
    <main class="widget" data-route="widget-compact">
      <div class="widget-bar" data-drag-region>
        <span class="status-dot" aria-hidden="true" />
        <span class="widget-task">{i18n.dict.desktop.widgetNoTask}</span>
      </div>
    </main>
  );
}
