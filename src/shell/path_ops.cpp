/*
 * Answers a page's path operation by name: run_path_operation checks the JSON arguments, computes
 * the result through Rules, which picks the Windows or the POSIX function for the given style, and
 * returns JSON text or an error text. The POSIX functions split a path into its parts, change the
 * list and join it again, working on text alone. Folder locations come only from the
 * base_directory callback.
 */
#include "shell/path_ops.h"

#include <vector>

#include "platform/files.h"
#include "records/json_writer.h"

namespace od::shell {

namespace {

using json::Value;

// POSIX path text: '/' separates, a leading '/' is the root.
namespace posix {

bool is_absolute(std::string_view path) { return path.starts_with('/'); }

// Empty pieces are dropped, so "/a//b/" gives {"a", "b"}. The leading slash is lost with them, so
// callers that need it ask is_absolute about the original text.
std::vector<std::string> components(std::string_view path) {
    std::vector<std::string> out;
    while (!path.empty()) {
        const auto slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        if (!part.empty()) out.emplace_back(part);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

// Without parts this gives "/" for an absolute path and an empty text for a relative one.
std::string joined(bool absolute, const std::vector<std::string>& parts) {
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += '/';
        out += parts[i];
    }
    return out;
}

// Resolves "." and ".." from left to right: "/a/../../b" becomes "/b", while "a/../../b" becomes
// "../b". A relative path that cancels out, such as "a/..", gives an empty text, which
// Rules::normalize turns into ".".
std::string normalize(std::string_view path) {
    const bool absolute = is_absolute(path);
    std::vector<std::string> kept;
    for (auto& part : components(path)) {
        if (part == ".") continue;
        if (part == "..") {
            // Only a real name can be cancelled. A ".." already kept stands for a folder above the
            // start, so "../.." keeps both.
            if (!kept.empty() && kept.back() != "..") {
                kept.pop_back();
            } else if (!absolute) {
                kept.push_back(part);  // a relative path keeps what it cannot take away; "/.." is "/"
            }
            continue;
        }
        kept.push_back(std::move(part));
    }
    return joined(absolute, kept);
}

// An absolute rest replaces the base altogether. Dots and doubled slashes stay as they are;
// callers normalize afterwards.
std::string join(std::string_view base, std::string_view rest) {
    if (base.empty() || is_absolute(rest)) return std::string(rest);
    if (rest.empty()) return std::string(base);
    return std::string(base) + (base.ends_with('/') ? "" : "/") + std::string(rest);
}

// Drops the last part without resolving dots: "/a" gives "/", "a/b" gives "a". The root and a
// single relative name have no parent.
std::optional<std::string> parent(std::string_view path) {
    auto parts = components(path);
    if (parts.empty() || (parts.size() == 1 && !is_absolute(path))) return std::nullopt;
    parts.pop_back();
    return joined(is_absolute(path), parts);
}

std::string file_name(std::string_view path) {
    const auto parts = components(path);
    return parts.empty() ? std::string() : parts.back();
}

}  // namespace posix

// One call's choice of rule set. Two methods also adjust the result for both styles: normalize
// never returns an empty text, and file_name treats "." and ".." as no name.
struct Rules {
    PathStyle style;
    bool is_absolute(std::string_view p) const {
        return style == PathStyle::windows ? platform::winpath::is_absolute(p) : posix::is_absolute(p);
    }
    // Rooted without being absolute too ("\\x", "C:x"): such a path would not stay below a base.
    bool has_root(std::string_view p) const {
        return style == PathStyle::windows ? !platform::winpath::root(p).empty() : posix::is_absolute(p);
    }
    std::string normalize(std::string_view p) const {
        std::string out = style == PathStyle::windows ? platform::winpath::normalize(p) : posix::normalize(p);
        return out.empty() ? std::string(".") : out;
    }
    std::string join(std::string_view a, std::string_view b) const {
        return style == PathStyle::windows ? platform::winpath::join(a, b) : posix::join(a, b);
    }
    std::optional<std::string> parent(std::string_view p) const {
        return style == PathStyle::windows ? platform::winpath::parent(p) : posix::parent(p);
    }
    std::string file_name(std::string_view p) const {
        std::string name = style == PathStyle::windows ? platform::winpath::file_name(p) : posix::file_name(p);
        return name == "." || name == ".." ? std::string() : name;
    }
};

// op is the bare operation name; the "path:" prefix is added here.
std::string invalid(std::string_view op, std::string_view key, std::string_view expected) {
    return "invalid args `" + std::string(key) + "` for command `path:" + std::string(op) + "`: expected " +
           std::string(expected);
}

// A missing argument and one of another type give the same error; an empty string is accepted.
std::expected<std::string, std::string> text_arg(const json::Object& args, std::string_view op, std::string_view key) {
    const Value* v = args.find(key);
    if (!v || !v->is_string()) return std::unexpected(invalid(op, key, "a string"));
    return v->as_string();
}

// One item that is not a string refuses the whole list. An empty list passes: in POSIX style join
// then answers ".", and resolve refuses it as not absolute.
std::expected<std::vector<std::string>, std::string> texts_arg(const json::Object& args, std::string_view op) {
    const Value* v = args.find("paths");
    if (!v || !v->is_array()) return std::unexpected(invalid(op, "paths", "a list of strings"));
    std::vector<std::string> out;
    for (const Value& item : v->as_array()) {
        if (!item.is_string()) return std::unexpected(invalid(op, "paths", "a list of strings"));
        out.push_back(item.as_string());
    }
    return out;
}

commands::Reply reply(const Value& v) { return json::to_text(v); }

}  // namespace

commands::Reply run_path_operation(std::string_view name, const json::Object& args, PathStyle style,
                                   const BaseDirectoryLookup& base_directory) {
    const Rules rules{style};
    if (name == "join" || name == "resolve") {
        auto paths = texts_arg(args, name);
        if (!paths) return std::unexpected(paths.error());
        std::string out;
        // Folded from the left, so in POSIX style a later absolute path discards what came before:
        // {"/a", "b", "/c", "d"} gives "/c/d".
        for (const auto& p : *paths) out = rules.join(out, p);
        if (name == "resolve" && !rules.is_absolute(out)) {
            return std::unexpected("Cannot resolve \"" + out +
                                   "\": the result is not an absolute path, and no working folder is used");
        }
        return reply(Value(rules.normalize(out)));
    }
    if (name == "resolve_directory") {
        auto directory = text_arg(args, name, "directory");
        if (!directory) return std::unexpected(directory.error());
        // Two levels of failure: nullopt, or no lookup at all, means the name is unknown; an inner
        // error means the folder is known but not available, and its text is passed on.
        auto base = base_directory ? base_directory(*directory) : std::nullopt;
        if (!base) return std::unexpected("Unknown base directory: " + *directory);
        if (!*base) return std::unexpected(base->error());
        const Value* below = args.find("path");
        // With nothing below it, the base is returned just as the lookup gave it, not normalized.
        if (!below || below->is_null() || (below->is_string() && below->as_string().empty()))
            return reply(Value(**base));
        if (!below->is_string()) return std::unexpected(invalid(name, "path", "a string"));
        // Normalized before the test so that inner ".." parts cancel first: "a/../b" becomes "b"
        // and is accepted, "a/../../b" becomes "../b" and is refused. A ".." counts only as a
        // whole part, so a name like "..x" passes. The root test reads the text as given, since
        // joining a rooted path could replace the base.
        const std::string inside = rules.normalize(below->as_string());
        if (rules.has_root(below->as_string()) || inside == ".." || inside.starts_with("../") ||
            inside.starts_with("..\\")) {
            return std::unexpected("The path must lie inside the base directory: " + below->as_string());
        }
        // The second normalize folds away an inside of ".", so that the base itself comes back
        // without a trailing "/.".
        return reply(Value(rules.normalize(rules.join(**base, inside))));
    }
    // The remaining operations share the "path" argument, so an unknown operation without a valid
    // path reports the argument, not the name.
    auto path = text_arg(args, name, "path");
    if (!path) return std::unexpected(path.error());
    if (name == "normalize") return reply(Value(rules.normalize(*path)));
    if (name == "is_absolute") return reply(Value(rules.is_absolute(*path)));
    if (name == "dirname") {
        auto parent = rules.parent(*path);
        if (!parent) return std::unexpected("The path has no parent folder: " + *path);
        return reply(Value(*parent));
    }
    const std::string file = rules.file_name(*path);
    if (name == "basename") {
        if (file.empty()) return std::unexpected("The path has no file name: " + *path);
        const Value* ext = args.find("ext");
        // ext is a plain suffix: ".txt" turns "report.txt" into "report", but "txt" leaves
        // "report.". The name must be longer than ext, so a file called ".txt" keeps its name. An
        // ext that is not a string is ignored.
        if (ext && ext->is_string() && !ext->as_string().empty() && file.size() > ext->as_string().size() &&
            file.ends_with(ext->as_string())) {
            return reply(Value(file.substr(0, file.size() - ext->as_string().size())));
        }
        return reply(Value(file));
    }
    if (name == "extname") {
        // A name that starts with its only dot (".profile") has no extension.
        const auto dot = file.rfind('.');
        // The last dot counts and is part of the result: "a.tar.gz" gives ".gz". A path without a
        // file name gives an empty text here, where basename reports an error.
        return reply(Value(dot == std::string::npos || dot == 0 ? std::string() : file.substr(dot)));
    }
    return std::unexpected("Shell operation path:" + std::string(name) + " is not available on this platform");
}

}  // namespace od::shell
