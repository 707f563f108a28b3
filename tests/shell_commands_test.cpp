// The shell's own commands on the headless shell: which addresses open_url
// lets through, how the dashboard address is joined, the tray menu's
// languages, and the window and settings effects of the others.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "session_files.hpp"
#include "desktop/commands.hpp"
#include "desktop/quit.hpp"
#include "desktop/texts.hpp"
#include "desktop/tray_menu.hpp"
#include "desktop/widget.hpp"
#include "platform/popover.hpp"
#include "support/command_agent.hpp"
#include "support/desktop_session.hpp"
#include "support/log_lines.hpp"

namespace corvane {
namespace {

using testing::CommandAgent;

// The outcome is folded into one string with a prefix, so a single comparison covers both success
// and the exact error text.
struct UrlCase {
  std::string input;
  std::string expected;  // "ok <opened text>" or "err <text>"
};

TEST(OpenUrl, ChecksTheAddressTheWayABrowserParsesIt) {
  const std::vector<UrlCase> cases = {
      {"https://example.com/a?b#c", "ok https://example.com/a?b#c"},
      {"  https://example.com/x \n", "ok https://example.com/x"},
      {"\u3000https://example.com\u2029", "ok https://example.com"},
      {"HTTPS://Example.COM", "ok HTTPS://Example.COM"},
      {"http:example.com", "ok http:example.com"},
      {"http://93.184.216.34:8080/", "ok http://93.184.216.34:8080/"},
      {"http://2130706433/", "ok http://2130706433/"},
      {"http://0x7f.1/", "ok http://0x7f.1/"},
      {"http://exa%2Emple/", "ok http://exa%2Emple/"},
      {"https://ｅｘａｍｐｌｅ。com/", "ok https://ｅｘａｍｐｌｅ。com/"},
      {"https://bücher.example/", "ok https://bücher.example/"},
      {"https://user:pw@example.com/", "ok https://user:pw@example.com/"},
      {"https://example.com:65535/", "ok https://example.com:65535/"},
      {"nope", "err invalid url"},
      {"", "err invalid url"},
      {"//example.com", "err invalid url"},
      {"https://", "err invalid url"},
      {"https://example.com:65536/", "err invalid url"},
      {"https://example.com:8o/", "err invalid url"},
      {"http://1.2.3.256/", "err invalid url"},
      {"http://0x100000000/", "err invalid url"},
      {"http://exa mple.com/", "err invalid url"},
      {"http://exa%20mple.com/", "err invalid url"},
      {"https://user@/", "err invalid url"},
      {"http://[::1/", "err invalid url"},
      {"ftp://example.com/file", "err unsupported url scheme"},
      {"file:///etc/passwd", "err unsupported url scheme"},
      {"mailto:someone@example.com", "err unsupported url scheme"},
      {"javascript:alert(1)", "err unsupported url scheme"},
      {"https://localhost/", "err invalid url host"},
      {"http://[::1]:8080/", "err invalid url host"},
      {"http://[::ffff:1.2.3.4]/", "err invalid url host"},
      {"http://intranet/", "err invalid url host"},
  };
  for (const auto& c : cases) {
    auto r = shell::checked_web_url(c.input);
    EXPECT_EQ(r ? "ok " + *r : "err " + r.error().display(), c.expected) << "input: " << c.input;
  }
}

// Of the three calls only the first may leave an OpenUrl notice: the second is refused before the
// opener is reached, and in the third the opener itself fails.
TEST(OpenUrl, OpensTheTrimmedTextAndAnswersTheOpenersError) {
  CommandAgent a;
  // In the raw string \n stays two characters until the JSON parser turns it into a newline, so
  // the command really receives surrounding whitespace to trim.
  EXPECT_EQ(a.command("open_url", R"({"url":" https://example.com/p\n"})"), "ok null");
  EXPECT_EQ(a.command("open_url", R"({"url":"http://localhost:3000"})"), "err invalid url host");
  a.app->set_open_url_fails(true);
  EXPECT_EQ(a.command("open_url", R"({"url":"https://example.com/q"})"), "err no browser to open the URL with");
  std::vector<std::string> opened;
  for (const auto& n : a.app->notices())
    if (n.kind == HeadlessNotice::Kind::OpenUrl) opened.push_back(n.name);
  EXPECT_EQ(opened, std::vector<std::string>{"https://example.com/p"});
}

TEST(Dashboard, JoinsBaseAndPathWithExactlyOneSlash) {
  struct Case {
    std::string base;
    std::optional<std::string> path;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"https://api.example.com", std::nullopt, "https://api.example.com/"},
      {"https://api.example.com", "/", "https://api.example.com/"},
      {"https://api.example.com", "///", "https://api.example.com/"},
      {"https://api.example.com///", std::nullopt, "https://api.example.com/"},
      {"https://api.example.com/", "/t/acme/dashboard", "https://api.example.com/t/acme/dashboard"},
      {"https://api.example.com", "t/acme/dashboard?x=a b", "https://api.example.com/t/acme/dashboard?x=a b"},
      {"https://api.example.com/v1/", "//t//x/", "https://api.example.com/v1/t//x/"},
  };
  for (const auto& c : cases) {
    // Stays empty for a case without a path, so that the no-path branch is exercised. Otherwise it
    // borrows from c.path, which outlives the call.
    std::optional<std::string_view> path;
    if (c.path) path = *c.path;
    EXPECT_EQ(shell::dashboard_url(c.base, path), c.expected) << c.base << " + " << c.path.value_or("(none)");
  }
}

// Unlike open_url, this command answers null even when the opener fails. The failed second call
// leaves no notice, so exactly one remains, and its address starts with the client's own base URL.
TEST(Dashboard, OpensTheClientsBaseWhateverTheCall) {
  CommandAgent a;
  a.app->hand_over(a.state);
  EXPECT_EQ(a.command("open_dashboard", R"({"path":"/t/acme/dashboard"})"), "ok null");
  a.app->set_open_url_fails(true);
  EXPECT_EQ(a.command("open_dashboard", "{}"), "ok null");
  auto notices = a.app->notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].name, a.server.base_url() + "/t/acme/dashboard");
}

// The match is exact and case-sensitive, and any other locale tried here, or none, falls back to
// English. The quit dialog follows the same rule, which is why "PT-BR" gives the English text.
TEST(TrayMenu, PortugueseOnlyForExactlyPtBr) {
  auto labels = [](std::optional<std::string_view> locale) {
    std::vector<std::string> out;
    // Flattening each entry to "id=label", or "-" for a separator, lets one comparison cover the
    // order, the ids, the labels and the grouping.
    for (const auto& e : shell::build_tray_menu(locale)) out.push_back(e.separator() ? "-" : e.id + "=" + e.label);
    return out;
  };
  const std::vector<std::string> english = {
      "toggle_tray=Show / hide tray", "toggle_widget=Toggle floating widget", "open_dashboard=Open dashboard\u2026",
      "-", "check_updates=Check for updates\u2026", "-", "sign_out=Sign out", "-", "quit=Quit Corvane"};
  const std::vector<std::string> portuguese = {"toggle_tray=Mostrar / ocultar bandeja",
                                               "toggle_widget=Alternar widget flutuante",
                                               "open_dashboard=Abrir painel\u2026",
                                               "-",
                                               "check_updates=Verificar atualiza\u00e7\u00f5es\u2026",
                                               "-",
                                               "sign_out=Sair",
                                               "-",
                                               "quit=Encerrar o Corvane"};
  EXPECT_EQ(labels("pt-BR"), portuguese);
  for (auto other : {"pt-br", "pt", "pt-PT", "en", ""}) EXPECT_EQ(labels(other), english) << other;
  EXPECT_EQ(labels(std::nullopt), english);
  EXPECT_EQ(shell::quit_dialog_texts("pt-BR").cancel, "Continuar trabalhando");
  EXPECT_EQ(shell::quit_dialog_texts("PT-BR").confirm, "Quit anyway");
}

// A locale has two effects, the stored setting and the menu on the icon. The test takes them apart
// by starting without an icon, and then checks that a refused locale touches neither.
TEST(TrayLocale, StoresAKnownLocaleAndPutsTheMenuOnTheIcon) {
  CommandAgent a;
  a.app->hand_over(a.state);
  // Without an icon the locale is still stored and the menu dropped.
  EXPECT_EQ(a.command("set_tray_locale", R"({"locale":"pt-BR"})"), "ok null");
  EXPECT_EQ(a.state->load_persisted().locale, std::optional<std::string>("pt-BR"));
  EXPECT_TRUE(a.app->tray_menu().empty());

  // The same locale is set again now that an icon exists. The menu must appear although the stored
  // value does not change, so the command may not return early on an unchanged locale.
  a.app->set_tray_icon(true);
  EXPECT_EQ(a.command("set_tray_locale", R"({"locale":"pt-BR"})"), "ok null");
  EXPECT_EQ(a.app->tray_menu().back().label, "Encerrar o Corvane");
  EXPECT_EQ(a.command("set_tray_locale", R"({"locale":"en"})"), "ok null");
  EXPECT_EQ(a.app->tray_menu().back().label, "Quit Corvane");
  EXPECT_EQ(a.state->load_persisted().locale, std::optional<std::string>("en"));
  // The first 16 characters are exactly "err invalid args"; the detail after them is left open.
  EXPECT_EQ(a.command("set_tray_locale", R"({"locale":3})").substr(0, 16), "err invalid args");

  // Anything else is refused, and neither the file nor the menu changes: a
  // 70 000-character locale would have made state.json too large to read.
  ASSERT_EQ(a.command("set_tray_locale", R"({"locale":"pt-BR"})"), "ok null");
  // Taken right after a successful switch to pt-BR, so the loop can compare the file byte for byte
  // and also expect the Portuguese menu to stay in place.
  const std::string stored = corvane::testing::read_file(a.state_file());
  // Covers an unknown name, an empty one, a leading space, wrong case and an overlong value. Note
  // that "pt-br" is an error here, while building a menu for it merely falls back to English.
  for (const std::string& other : {std::string("Klingon"), std::string(""), std::string(" pt-BR"),
                                   std::string("pt-br"), std::string(70'000, 'x')}) {
    // Cut to 20 characters so that a failure does not print the 70 000-character case in full.
    SCOPED_TRACE(other.substr(0, 20));
    EXPECT_EQ(a.command("set_tray_locale", R"({"locale":")" + other + R"("})"),
              "err Unknown locale: the agent speaks en and pt-BR.");
    EXPECT_EQ(corvane::testing::read_file(a.state_file()), stored);
    EXPECT_EQ(a.app->tray_menu().back().label, "Encerrar o Corvane");
  }
}

// The pin shows in three places that must agree: the answer of is_tray_detached, the persisted
// setting and the notice sent to the shell.
TEST(TrayPin, PinsAndUnpinsThePopoverAndStoresThePin) {
  CommandAgent a;
  a.app->hand_over(a.state);
  a.app->hand_over(std::make_shared<TrayDetached>());
  EXPECT_EQ(a.command("is_tray_detached"), "ok false");
  a.app->add_window(std::string(kTrayLabel), false);
  EXPECT_EQ(a.command("set_tray_detached", R"({"detached":true})"), "ok null");
  EXPECT_EQ(a.command("is_tray_detached"), "ok true");
  // window_visible is dereferenced without a check, so the window has to be added first, as it is
  // above.
  EXPECT_FALSE(*a.app->window_visible(kTrayLabel));  // pinning never shows it
  EXPECT_TRUE(a.state->load_persisted().tray_detached);

  (void)a.app->show_window(kTrayLabel);
  // Unpinning also hides: the popover was shown just before and must be gone afterwards, whereas
  // pinning left its visibility alone.
  EXPECT_EQ(a.command("set_tray_detached", R"({"detached":false})"), "ok null");
  EXPECT_FALSE(*a.app->window_visible(kTrayLabel));
  EXPECT_FALSE(a.state->load_persisted().tray_detached);
  std::vector<std::string> pins;
  for (const auto& n : a.app->notices())
    if (n.kind == HeadlessNotice::Kind::Shell) pins.push_back(n.payload);
  // One notice per change, in order; asking for the state sends none.
  EXPECT_EQ(pins, (std::vector<std::string>{"tray on", "tray off"}));
}

// Follows the widget through signed out, paired and signed out again. The steps build on each
// other, because each toggle starts from the visibility the one before it left.
TEST(Windows, HideAndToggleFollowTheUsersLastChoice) {
  CommandAgent a;
  a.app->hand_over(a.state);
  a.app->add_window(std::string(kTrayLabel), true);
  // Stored as visible first, since otherwise the hide below would have nothing to change and the
  // check would prove nothing.
  ASSERT_TRUE(a.state->set_widget_visible(true));

  // No widget yet: still stored as hidden.
  EXPECT_EQ(a.command("hide_window", R"({"label":"widget-compact"})"), "ok null");
  EXPECT_FALSE(a.state->load_persisted().widget_visible);
  // An unknown label is not an error, and it must not fall through to the tray window, which stays
  // visible.
  EXPECT_EQ(a.command("hide_window", R"({"label":"nowhere"})"), "ok null");
  EXPECT_TRUE(*a.app->window_visible(kTrayLabel));
  EXPECT_EQ(a.command("hide_window", R"({"label":""})"), "ok null");
  EXPECT_FALSE(*a.app->window_visible(kTrayLabel));

  // Signed out: a hidden widget is never shown.
  EXPECT_EQ(a.command("toggle_widget"), "ok null");
  // Asks whether the window exists rather than whether it is visible, because the refused toggle
  // must not even have created it.
  EXPECT_FALSE(a.app->window_exists(kWidgetLabel));
  a.pair();
  EXPECT_EQ(a.command("toggle_widget"), "ok null");
  EXPECT_TRUE(*a.app->window_visible(kWidgetLabel));
  EXPECT_TRUE(a.state->load_persisted().widget_visible);

  // Signed out again: a visible widget still hides.
  ASSERT_TRUE(session_files::clear_refresh());
  EXPECT_EQ(a.command("toggle_widget"), "ok null");
  EXPECT_FALSE(*a.app->window_visible(kWidgetLabel));
  EXPECT_FALSE(a.state->load_persisted().widget_visible);
  // With the session gone, the toggle works in one direction only: the previous call hid the
  // widget, and this one may not bring it back.
  EXPECT_EQ(a.command("toggle_widget"), "ok null");
  EXPECT_FALSE(*a.app->window_visible(kWidgetLabel));
}

TEST(Notification, FailureIsAWarningAndTheCommandStillAnswersNull) {
  CommandAgent a;
  // Has to exist before the commands run in order to capture their lines. The single expected
  // warning also shows that the successful notification logged none.
  testing::LogLines log("shell_commands", {"e"});
  EXPECT_EQ(a.command("notify_update_ready", R"({"title":"Update ready","body":"1.2 <b>"})"), "ok null");
  a.app->set_notification_fails(true);
  EXPECT_EQ(a.command("notify_update_ready", R"({"title":"T","body":"B"})"), "ok null");
  EXPECT_EQ(log.take(), std::vector<std::string>{"WARN update-ready notification failed [e]"});
  // Title and body are joined by a newline, and the "<b>" in the body arrives unescaped.
  EXPECT_EQ(a.app->notices().at(0).payload, "Update ready\n1.2 <b>");
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// Horizontally the popover is centred on the icon: 1000 + 44/2 - 648/2 = 698. Vertically it starts
// 4 pixels below the icon, 0 + 48 + 4 = 52. Without a work area both coordinates are still kept at
// 8 or more, so an icon at x 100 gives 8 rather than -202.
TEST(PopoverPlacement, UnderTheIconWithItsFloorAboveABottomPanelAndNeverPastTheWorkArea) {
  struct Case {
    std::string name;
    shell::PixelRect icon;
    // When the width is unknown, the left edge is put 170 pixels left of the icon's centre: 1020 -
    // 170 = 850.
    std::optional<double> width;
    double height;
    // Without a work area there is nothing to flip or clamp against, so the popover stays below
    // the icon and max_height is 0.
    std::optional<shell::PixelRect> work;
    int x, y;
    bool above;
    int max_height;
  };
  const shell::PixelRect big{0, 0, 3840, 2160};
  // The work area starts at y 24 and ends at 24 + 744 = 768. The limits below are measured to that
  // end, so a popover at y 28 may be 740 high.
  const shell::PixelRect under_top_panel{0, 24, 1366, 744};
  const shell::PixelRect over_bottom_panel{0, 0, 1366, 744};
  // The flip, worked through: with the icon at y 1052, below would start at 1084, past the area's
  // end at 1052. Above, the floor is 1052 - 4 = 1048 and the top 1048 - 628 = 420. If neither side
  // fits, the roomier one wins: the icon at y 300 leaves 296 above and 800 - 324 = 476 below, so
  // it stays below.
  const std::vector<Case> cases = {
      {"centred under the icon", {1000, 0, 44, 48}, 648, 1256, std::nullopt, 698, 52, false, 0},
      {"same on a large work area", {1000, 0, 44, 48}, 648, 1256, big, 698, 52, false, 2108},
      {"left floor", {100, 0, 44, 48}, 648, 1256, std::nullopt, 8, 52, false, 0},
      {"half rounds away from zero", {310, 0, 45, 20}, 644, 600, std::nullopt, 11, 24, false, 0},
      {"unknown width: 170 left of the centre", {1000, 0, 40, 20}, std::nullopt, 600, std::nullopt, 850, 24, false, 0},
      {"top floor", {1000, -30, 40, 20}, 324, 600, std::nullopt, 858, 8, false, 0},
      {"bottom panel flips above", {1000, 1052, 24, 28}, 324, 628, shell::PixelRect{0, 0, 1280, 1052}, 850, 420, true,
       1048},
      {"kept inside on the right", {1260, 1052, 20, 28}, 324, 628, shell::PixelRect{0, 0, 1280, 1052}, 956, 420, true,
       1048},
      {"no room either way stays below", {600, 300, 20, 20}, 324, 628, shell::PixelRect{0, 0, 1280, 800}, 448, 324,
       false, 476},
      {"a tall page above a bottom panel gets the room above", {1000, 744, 24, 24}, 324, 910, over_bottom_panel, 850, 0,
       true, 740},
      {"a tall page under a top panel gets the room below", {1000, 0, 24, 24}, 324, 910, under_top_panel, 850, 28,
       false, 740},
      // A notifier host's point lies inside its panel, outside the work area.
      {"a point in a bottom panel ends at the area's bottom", {1000, 758, 0, 0}, 324, 600, over_bottom_panel, 838, 144,
       true, 744},
      {"a point in a top panel starts at the area's top", {1000, 10, 0, 0}, 324, 600, under_top_panel, 838, 24, false,
       744},
  };
  for (const auto& c : cases) {
    auto spot = shell::popover_position(c.icon, c.width, c.height, c.work);
    EXPECT_EQ(spot.x, c.x) << c.name;
    EXPECT_EQ(spot.y, c.y) << c.name;
    EXPECT_EQ(spot.above, c.above) << c.name;
    EXPECT_EQ(spot.max_height, c.max_height) << c.name;
  }
}

// The window is half open: a click 249 ms after the hide is swallowed, one at 250 ms counts as a
// click of its own. A swallowed click also clears the hide, so a second click at 20 ms gets
// through.
TEST(PopoverClicks, AClickRightAfterAFocusLossHideIsThatSameGesture) {
  using Clock = shell::FocusLossClicks::Clock;
  using std::chrono::milliseconds;
  struct Case {
    std::string name;
    bool hidden;                        // a focus loss hid the popover at t0
    std::vector<milliseconds> clicks;   // after t0
    std::vector<bool> swallowed;
  };
  const std::vector<Case> cases = {
      {"no focus loss", false, {milliseconds(0)}, {false}},
      {"at once", true, {milliseconds(0)}, {true}},
      {"just inside", true, {milliseconds(249)}, {true}},
      {"at the limit", true, {milliseconds(250)}, {false}},
      {"long after", true, {milliseconds(5000)}, {false}},
      // The hide is used up by the click it belonged to.
      {"the next click shows", true, {milliseconds(10), milliseconds(20)}, {true, false}},
  };
  // Times are passed in as points computed from t0, so the test needs no sleeping and hits the
  // limit exactly.
  const Clock::time_point t0 = Clock::now();
  for (const auto& c : cases) {
    // A fresh object for each case, because a hide left unused by one case would otherwise reach
    // into the next.
    shell::FocusLossClicks clicks;
    if (c.hidden) clicks.hidden_by_focus_loss(t0);
    for (std::size_t i = 0; i < c.clicks.size(); ++i)
      EXPECT_EQ(clicks.swallows(t0 + c.clicks[i]), c.swallowed[i]) << c.name << ", click " << i;
  }
}

// The exit gate now stands apart from the loop: an exit request goes
// through only once the quit was asked for, or when it asks for a restart.
TEST(QuitGate, LetsAnExitThroughOnlyAfterTheQuitOrForARestart) {
  struct Case {
    const char* name;
    bool registered;  // the shell holds the quit flag
    bool asked;       // the user asked to quit
    int code;
    bool refused;
  };
  // The restart code passes whatever the flag says, and even without a flag. For other codes a
  // missing flag counts as not asked, so the exit is refused.
  const Case cases[] = {
      {"stray request", true, false, 0, true},
      {"stray request, another code", true, false, 1, true},
      {"after the quit", true, true, 0, false},
      {"restart", true, false, quit::kRestartCode, false},
      {"no flag held", false, false, 0, true},
      {"restart, no flag held", false, false, quit::kRestartCode, false},
  };
  for (const Case& c : cases) {
    QuitRequested flag;
    flag.value = c.asked;
    // A null pointer stands for the shell holding no quit flag.
    EXPECT_EQ(quit::refuses_exit(c.registered ? &flag : nullptr, c.code), c.refused) << c.name;
  }
}

}  // namespace
}  // namespace corvane
