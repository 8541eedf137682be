/*
 * Registers the bodies of the application-level commands under the names their rows in the command
 * table carry. One call to register_app_commands fills the registry it is given, and nothing else
 * here keeps state between calls. Most bodies give a fixed answer: several names share one
 * function that answers null. Only open_external reaches the application object, through the
 * invocation, and can pass on a failure from it.
 */
#include "lib/app_commands.hpp"

#include "lib/app_args.hpp"

namespace sv::lib {

using namespace sv::dispatch;

namespace {

constexpr std::string_view kCoreName = "Sarvoketra";

// Also bound to names whose rows declare parameters, such as set_ui_locale with its locale; it
// takes none of them, so whatever was sent has no effect.
Reply null_body(Invocation&) { return Reply::null(); }

}  // namespace

void register_app_commands(Bodies& b) {
  b.add("greet", [](Invocation&, const std::string& name) {
    // The view is turned into a std::string first because the chain joins strings. For the name
    // "Ana" the answer is "Hello, Ana! You've been greeted from Sarvoketra!"; an empty name is not
    // refused.
    return Reply::of("Hello, " + name + "! You've been greeted from " + std::string(kCoreName) + "!");
  });
  b.add("test_ping", [](Invocation&) { return Reply::of(std::string("pong_from_sarvoketra_v2")); });
  b.add("open_external", [](Invocation& inv, const std::string& url) {
    auto r = inv.app().open_external(url);
    // A refusal becomes the error answer with its own text; success carries no value and answers
    // null.
    if (!r) return Reply::error_text(r.error());
    return Reply::null();
  });
  // No locale and no deck-language state are kept natively on this platform.
  b.add("get_ui_locale", null_body);
  b.add("set_ui_locale", null_body);
  b.add("get_prism_lang_state", [](Invocation&) {
    // A fresh default value on each call, so a preceding set_prism_lang_state never shows up here.
    return Reply::of(PrismLangState{});
  });
  b.add("set_prism_lang_state", null_body);
  // Answers an error rather than null, so the caller can tell that nothing was copied.
  b.add("write_clipboard_text",
        [](Invocation&) { return Reply::error_text("Native clipboard is not available on this platform"); });
  // The mobile build's commands answer null here and change nothing.
  for (auto name : {"pick_folder_ios", "resolve_vault_bookmark", "get_icloud_container", "extend_scope_for_path",
                    "haptic_feedback", "prism_lock_landscape"}) {
    b.add(name, null_body);
  }
}

}  // namespace sv::lib
