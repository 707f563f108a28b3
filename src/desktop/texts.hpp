#pragma once
// The desktop's own texts: the tray menu's entries and the quit confirmation,
// in English or Brazilian Portuguese.

#include <optional>
#include <string>
#include <string_view>

#include "app_handle.hpp"

namespace corvane::shell {

// The tray menu's language: Portuguese for exactly "pt-BR", English for
// anything else and for none.
bool portuguese(std::optional<std::string_view> locale);

// The nine entries of the tray menu, in order, in the locale's language.
TrayMenu build_tray_menu(std::optional<std::string_view> locale);

using corvane::QuitDialogTexts;
QuitDialogTexts quit_dialog_texts(std::optional<std::string_view> locale);

}  // namespace corvane::shell
