/*
 * Makes links of one scheme open the given program by writing four values below the current user's
 * registry classes, ending at the first failure.
 */
#include "shell/url_scheme.h"

namespace od::shell {

std::expected<void, std::string> register_url_scheme(platform::Registry& registry, std::string_view scheme,
                                                     std::string_view program) {
    using platform::Hive;
    using platform::RegValue;
    // The path is put between quotes below; a quote inside it would end it early and turn the rest
    // into arguments.
    if (program.empty() || program.find('"') != std::string_view::npos)
        return std::unexpected("cannot register the " + std::string(scheme) + " links: invalid program path");
    const std::string root = "Software\\Classes\\" + std::string(scheme);
    // The quotes keep a path with spaces in one piece.
    const std::string quoted = "\"" + std::string(program) + "\"";
    struct Entry {
        std::string key, name, value;
    };
    const Entry entries[] = {
        {root, "", "URL:" + std::string(scheme)},
        {root, "URL Protocol", ""},
        {root + "\\DefaultIcon", "", quoted + ",0"},
        {root + "\\shell\\open\\command", "", quoted + " \"%1\""},
    };
    // Written in order without undoing anything: if the third entry fails, the first two stay.
    for (const Entry& e : entries) {
        auto key = registry.create(Hive::current_user, e.key, platform::key_access::set_value);
        if (!key)
            return std::unexpected("cannot register the " + std::string(scheme) + " links: " + key.error().text());
        if (auto set = (*key)->set_value(e.name, RegValue::sz(e.value)); !set)
            return std::unexpected("cannot register the " + std::string(scheme) + " links: " + set.error().text());
    }
    return {};
}

}  // namespace od::shell
