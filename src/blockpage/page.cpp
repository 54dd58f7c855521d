/*
 * Builds the block page as one self-contained HTML string. Render picks a body from the preset
 * (its message as a heading plus a fixed paragraph) or, for "custom", from the operator's text
 * passed through SafeMarkup. It then escapes the product name and wraps both in a page with its
 * stylesheet inlined. The page loads no other resource and carries no script, which fits the
 * content security policy the server sends.
 */
#include "blockpage/page.h"

#include "common/strings.h"

namespace brx::blockpage {

namespace {

constexpr std::string_view kStyle =
    ":root{--bg:#FAF9F5;--card:#fff;--ink:#2A2723;--ink2:#6B6459;--accent:#C96442;--line:#ECE8DE}"
    "*{box-sizing:border-box;margin:0;padding:0}"
    "body{color:var(--ink);background:var(--bg);font-family:system-ui,-apple-system,\"Segoe UI\",Roboto,"
    "\"Helvetica Neue\",Arial,sans-serif;min-height:100vh;display:flex;align-items:center;justify-content:center;"
    "padding:24px;line-height:1.55}"
    ".card{background:var(--card);border:1px solid var(--line);border-radius:14px;max-width:520px;width:100%;"
    "padding:38px 34px;text-align:center;box-shadow:0 10px 40px rgba(42,39,35,.08)}"
    ".shield{width:56px;height:56px;background:var(--accent);border-radius:14px;margin:0 auto 20px;position:relative}"
    ".shield::after{content:\"\";position:absolute;top:16px;right:16px;width:12px;height:12px;background:var(--bg);"
    "border-radius:3px}"
    "h1{font-family:Georgia,\"Times New Roman\",serif;font-weight:600;font-size:24px;letter-spacing:-0.01em;"
    "margin-bottom:10px}"
    "p{color:var(--ink2);font-size:15px}"
    "footer{margin-top:24px;padding-top:16px;border-top:1px solid var(--line);color:#9C9488;font-size:12.5px}"
    "a{color:var(--accent)}";

constexpr std::string_view kAllowedTags[] = {"b",  "i",  "em", "strong", "u",  "small", "p",
                                             "br", "h1", "h2", "h3",     "ul", "ol",    "li"};

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that itself contains from is not
  // matched again.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

}  // namespace

const std::vector<PresetLabel>& PresetLabels() {
  // The list is built once on the first call, and the returned reference stays valid for the life
  // of the program.
  static const std::vector<PresetLabel> labels = {
      {"blocked", "This site is blocked", "This site is blocked"},
      {"policy", "Blocked by admin policy", "Blocked by admin policy"},
      {"custom", "Custom text / HTML", ""},
  };
  return labels;
}

std::string_view PresetMessage(std::string_view preset) {
  for (const auto& p : PresetLabels())
    if (p.id == preset && !p.message.empty()) return p.message;
  return PresetLabels().front().message;
}

std::string SafeMarkup(std::string_view text) {
  std::string out = EscapeHTML(text);
  for (auto tag : kAllowedTags) {
    const std::string name(tag);
    // Only the exact escaped forms are restored, so a tag with attributes or extra spaces stays
    // escaped text.
    replaceAll(out, "&lt;" + name + "&gt;", "<" + name + ">");
    replaceAll(out, "&lt;/" + name + "&gt;", "</" + name + ">");
  }
  replaceAll(out, "&lt;br/&gt;", "<br/>");
  return out;
}

std::string Render(std::string_view preset, std::string_view text, std::string_view productName) {
  std::string body;
  if (preset == "custom") {
    auto t = TrimSpace(text);
    // Text that is empty or only whitespace falls back to the default heading rather than leaving
    // a blank card.
    body = t.empty() ? "<h1>This site is blocked</h1>" : SafeMarkup(t);
  } else {
    body = "<h1>" + EscapeHTML(PresetMessage(preset)) +
           "</h1><p>Access to this website has been blocked by your network's filtering policy.</p>";
  }
  // The product name goes into both the title and the footer, so it is escaped once here.
  const std::string product = EscapeHTML(productName.empty() ? kDefaultProduct : productName);
  std::string page;
  page += "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">";
  page += "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">";
  page += "<title>Blocked \u00b7 " + product + "</title><style>";
  page += kStyle;
  page += "</style></head><body><div class=\"card\"><div class=\"shield\"></div>";
  page += body;
  page += "<footer>Filtered by " + product + "</footer></div></body></html>";
  return page;
}

}  // namespace brx::blockpage
