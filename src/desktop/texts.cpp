/*
 * Holds the tray menu's and the quit dialog's fixed texts in two languages, both chosen by the
 * same locale test.
 */
#include "desktop/texts.hpp"

namespace corvane::shell {

// The match is exact and case-sensitive: "pt-br" or "pt" gives English.
bool portuguese(std::optional<std::string_view> locale) { return locale && *locale == "pt-BR"; }

TrayMenu build_tray_menu(std::optional<std::string_view> locale) {
  // The first string of an entry is the id that choose_menu_item looks up, so it must be the same
  // in both lists; only the second is translated. An empty id matches no action.
  if (portuguese(locale))
    return {
        {"toggle_tray", "Mostrar / ocultar bandeja"},
        {"toggle_widget", "Alternar widget flutuante"},
        {"open_dashboard", "Abrir painel\u2026"},
        {"", ""},
        {"check_updates", "Verificar atualiza\u00e7\u00f5es\u2026"},
        {"", ""},
        {"sign_out", "Sair"},
        {"", ""},
        {"quit", "Encerrar o Corvane"},
    };
  return {
      {"toggle_tray", "Show / hide tray"},
      {"toggle_widget", "Toggle floating widget"},
      {"open_dashboard", "Open dashboard\u2026"},
      {"", ""},
      {"check_updates", "Check for updates\u2026"},
      {"", ""},
      {"sign_out", "Sign out"},
      {"", ""},
      {"quit", "Quit Corvane"},
  };
}

// The strings are positional: heading, question, the label for quitting, the label for staying.
// Both languages must keep that order.
QuitDialogTexts quit_dialog_texts(std::optional<std::string_view> locale) {
  if (portuguese(locale))
    return {"Tarefa em andamento",
            "Voc\u00ea est\u00e1 cronometrando uma tarefa agora. Encerrar o Corvane vai parar o registro do tempo. "
            "Deseja encerrar mesmo assim?",
            "Encerrar mesmo assim", "Continuar trabalhando"};
  return {"Task in progress",
          "You\u2019re currently tracking time on a task. Quitting Corvane will stop tracking it. Quit anyway?",
          "Quit anyway", "Keep working"};
}

}  // namespace corvane::shell
