/*
 * Assembles the program's start-up configuration from compiled-in constants and the asset store it
 * is given. generate_context fills one record step by step: names and version, the main window,
 * the page policy and capabilities, the service settings, then the values derived from earlier
 * fields, namely the parsed version and the resolved permissions. The helpers build the policy
 * text, check version syntax and fill in the updater address. Nothing is cached or shared between
 * calls, and a constant that does not parse ends in a panic.
 */
#include "config/builtin_config.h"

#include "base/panic.h"
#include "config/logo.h"

#include <charconv>

namespace od::config {
namespace {

// Deployment values: the hosts that the pages may reach, by role.
constexpr std::string_view scheduling_assets = "https://assets.calendly.com";
constexpr std::string_view scheduling_service = "https://calendly.com";
// In a content security policy a wildcard host matches subdomains but not the bare host, so
// scheduling_service is listed beside it.
constexpr std::string_view scheduling_subdomains = "https://*.calendly.com";
constexpr std::string_view font_styles = "https://fonts.googleapis.com";
constexpr std::string_view font_files = "https://fonts.gstatic.com";
constexpr std::string_view ipc_origin_windows = "http://ipc.localhost";
constexpr std::string_view account_project = "https://orvanesuite.supabase.co";
constexpr std::string_view account_subdomains = "https://*.supabase.co";
// An https source does not cover secure WebSocket connections, so the same hosts appear again
// under wss.
constexpr std::string_view account_sockets = "wss://*.supabase.co";
constexpr std::string_view product_api = "https://api.orvanesuite.app";
constexpr std::string_view product_site = "https://orvanesuite.app";
constexpr std::string_view payments_api = "https://api.stripe.com";
constexpr std::string_view payments_widget = "https://js.stripe.com";
constexpr std::string_view email_api = "https://api.resend.com";
// page_security_policy names these entries by index, so a host added here must be added to its
// connect-src list as well.
constexpr std::string_view geolocation[] = {"https://ipapi.co", "https://ipwho.is", "https://ipinfo.io",
                                            "https://freeipapi.com"};
constexpr std::string_view community_chat = "https://discord.com";

// The update-signing public key (minisign, base64 of the key file). Deployment value.
constexpr std::string_view update_public_key =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMkIwOTJERTlEMDU4QjU4QwpSV1NNdFZqUTZTMEpLMHluTm1kcXBGN3Bt"
    "ajA5U0hGbnZHT0JMbXczZjc1ZDNNV0tKL1JTSERURwo=";

std::string join(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (std::string_view p : parts) {
        if (!out.empty()) out += ' ';
        out += p;
    }
    return out;
}

// Reads one of the three version numbers. "0" passes and "01" does not; signs, stray characters
// and values beyond 64 bits are refused too.
std::optional<std::uint64_t> numeric_identifier(std::string_view s) {
    if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars stops quietly at the first non-digit, so reaching the end of the text has to be
    // checked separately.
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Checks a dot-separated list such as "rc.1": each part must be non-empty and made of ASCII
// letters, digits and hyphens. The flag also refuses all-digit parts with a leading zero, so
// "rc.01" fails as a pre-release but passes as build metadata.
bool valid_dot_identifiers(std::string_view s, bool numeric_no_leading_zero) {
    if (s.empty()) return false;
    std::size_t pos = 0;
    while (true) {
        const std::size_t dot = s.find('.', pos);
        const std::string_view part = s.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
        // Catches "a..b" and a leading dot, and also a trailing one: after "a." pos equals the
        // size and the last part is empty.
        if (part.empty()) return false;
        bool all_digits = true;
        for (char c : part) {
            const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
            if (!ok) return false;
            all_digits = all_digits && c >= '0' && c <= '9';
        }
        if (numeric_no_leading_zero && all_digits && part.size() > 1 && part[0] == '0') return false;
        if (dot == std::string_view::npos) return true;
        pos = dot + 1;
    }
}

}  // namespace

// Peels the text from the right: "2.0.0-rc.1+b7" first yields the build "b7", then the pre-release
// "rc.1", and leaves "2.0.0" for the three numbers.
std::expected<SemVer, std::string> parse_semver(std::string_view text) {
    SemVer v;
    std::string_view core = text;
    // The build goes first because it may contain a hyphen: in "1.0.0+a-b" the hyphen must not
    // start a pre-release.
    if (const auto plus = core.find('+'); plus != std::string_view::npos) {
        v.build = std::string(core.substr(plus + 1));
        if (!valid_dot_identifiers(v.build, false))
            return std::unexpected("invalid build metadata in version " + std::string(text));
        core = core.substr(0, plus);
    }
    // The first hyphen is the separator; later ones belong to the pre-release, as in "1.0.0-x-y".
    if (const auto dash = core.find('-'); dash != std::string_view::npos) {
        v.pre_release = std::string(core.substr(dash + 1));
        if (!valid_dot_identifiers(v.pre_release, true))
            return std::unexpected("invalid pre-release in version " + std::string(text));
        core = core.substr(0, dash);
    }
    std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        const auto dot = core.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) return std::unexpected("invalid version " + std::string(text));
        const auto n = numeric_identifier(core.substr(0, dot));
        if (!n) return std::unexpected("invalid version " + std::string(text));
        *fields[i] = *n;
        core = dot == std::string_view::npos ? std::string_view{} : core.substr(dot + 1);
    }
    return v;
}

// The names and order here are what extend_policy later parses; it finds script-src and style-src
// by name and adds a page's hashes to them.
std::string page_security_policy() {
    const std::string directives[] = {
        join({"default-src", "'self'"}),
        join({"script-src", "'self'", "'unsafe-inline'", scheduling_assets}),
        join({"style-src", "'self'", "'unsafe-inline'", font_styles, scheduling_assets}),
        join({"font-src", "'self'", font_files, "data:"}),
        join({"img-src", "'self'", "data:", "https:", "blob:"}),
        join({"connect-src", "'self'", "ipc:", ipc_origin_windows, account_project, account_subdomains, product_api,
              product_site, payments_api, email_api, geolocation[0], geolocation[1], geolocation[2], geolocation[3],
              community_chat, scheduling_assets, scheduling_service, scheduling_subdomains, account_sockets}),
        join({"frame-src", "'self'", scheduling_service, scheduling_subdomains, payments_widget}),
        join({"object-src", "'none'"}),
        join({"base-uri", "'self'"}),
    };
    std::string out;
    for (const std::string& d : directives) {
        if (!out.empty()) out += ' ';
        out += d + ";";
    }
    return out;
}

// The width, the height and the size passed to logo_rgba must agree, since the pixel data has to
// be 32 * 32 * 4 = 4096 bytes.
Image default_window_icon() {
    // Drawn, not loaded, so the record needs no file; the program file's icon is drawn the same way.
    return Image{32, 32, logo_rgba(32)};
}

// Fills a copy of the template; a placeholder that is not found is skipped. The values go in as
// given, without percent-encoding, so "linux", "x86_64" and "1.5.3" end the address with
// "linux/x86_64/1.5.3".
std::string updater_url(std::string_view target, std::string_view arch, std::string_view version) {
    std::string url(updater_endpoint);
    auto replace = [&](std::string_view key, std::string_view value) {
        if (const auto pos = url.find(key); pos != std::string::npos) url.replace(pos, key.size(), value);
    };
    replace("{{target}}", target);
    replace("{{arch}}", arch);
    replace("{{current_version}}", version);
    return url;
}

BuiltInConfig generate_context(PackedAssetStore assets) {
    BuiltInConfig c;
    c.product_name = std::string(product_name);
    c.version = std::string(product_version);
    c.identifier = std::string(app_identifier);

    // The only window in the record; fields not set here keep the defaults of WindowSettings.
    WindowSettings main;
    main.label = std::string(main_window_label);
    main.start_page = "index.html";
    main.title = std::string(product_name);
    main.width = 1400;
    main.height = 900;
    // The minimum must not exceed the opening size above: 1200 by 800 against 1400 by 900.
    main.min_size = std::pair(1200.0, 800.0);
    main.center = true;
    c.windows.push_back(std::move(main));

    c.security.page_policy = page_security_policy();
    c.security.capabilities = builtin_capabilities();

    c.icon_files = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};

    c.service_settings.emplace_back("deep-link", R"({"desktop":{"schemes":["orvanesuite"]}})");
    // The JSON is joined without escaping, so neither the endpoint nor the key may contain a quote
    // or a backslash. The endpoint keeps its placeholders here.
    c.service_settings.emplace_back("updater", std::string(R"({"endpoints":[")") + std::string(updater_endpoint) +
                                                   R"("],"pubkey":")" + std::string(update_public_key) + R"("})");

    auto version = parse_semver(c.version);
    // Must precede the use of *version below, which is undefined when the parse failed.
    if (!version) od::panic("called `Result::unwrap()` on an `Err` value");
    // The last three fields are views, so they need text that outlives the record, as these
    // literals do.
    c.package = PackageIdentity{c.product_name, *version, "Orvane Team",
                                "Orvane Davov - Premium System Hub for Creators & Gamers", "orvanesuite"};

    // Works on the capabilities stored above, so that assignment has to come first.
    auto authority = PermissionAuthority::resolve(c.security.capabilities);
    if (!authority) od::panic("called `Result::unwrap()` on an `Err` value");
    c.permissions = std::move(*authority);

    c.default_window_icon = default_window_icon();
    // Copies the store's spans only; the packed files stay where they are.
    c.assets = assets;
    return c;
}

}  // namespace od::config
